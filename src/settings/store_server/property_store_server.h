// The store server: single store operations for a module that reads and writes its stores
// itself. Raw ini files (store type 4) are reached through their own accessor, every other
// store through the settings front end with the request's property path. Operations return
// result codes (0 done, 3 no value, 3567 the value came from the defaults, 122 a buffer too
// small, all bits set for a store type without implementation, else the code of the error
// raised) and write one line to the store access log while that is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/paths/property_path.h"
#include "settings/settings_value.h"
#include "settings/store_server/store_request.h"
#include "tasklib/tasks/task.h"

namespace qel::settings_lite {
class SettingsLite;
}

namespace qel::settings {

// What the store server needs of the module it belongs to.
class IStoreServerOwner {
 public:
  virtual settings_lite::SettingsLite& GetFrontEnd() = 0;
  virtual bool LogsStoreAccess() const = 0;
  // A write of `value` (none: a delete of the path's key or section) reached the store through
  // the settings front end. The owner brings its read cache up to date: the stores do not
  // report their changes in every mode.
  virtual void ApplyLocalChange(const PropertyPath& path, const std::optional<settings_lite::Value>& value) = 0;

 protected:
  ~IStoreServerOwner() = default;
};

// The text a value has in the store access log: "Variant(" and the kind's text, ")".
// std::bad_variant_access for a value without an alternative.
std::string ValueLogText(const settings_lite::Value& value);

// A list as the settings service reads one: a text is the list text of JoinStringList, any
// other kind converts as settings_lite::to_wstring_list does.
std::vector<std::wstring> ToStringList(const settings_lite::Value& value);

class PropertyStoreServer {
 public:
  explicit PropertyStoreServer(IStoreServerOwner& owner) : owner_(owner) {}
  // Waits without limit for the TerminateStore tasks that have not ended.
  ~PropertyStoreServer();
  PropertyStoreServer(const PropertyStoreServer&) = delete;
  PropertyStoreServer& operator=(const PropertyStoreServer&) = delete;

  // Typed reads; the output changes only when a value was found and converted. With
  // `store_exists`, for requesters that may name any store (another process), a store that does
  // not exist keeps nothing (SettingsLite::ReadExisting) and `*store_exists` says whether it did.
  std::uint32_t ReadInt32(const StoreRequest& request, std::int32_t& out, bool* store_exists = nullptr);
  std::uint32_t ReadInt64(const StoreRequest& request, std::int64_t& out, bool* store_exists = nullptr);
  std::uint32_t ReadBlob(const StoreRequest& request, std::vector<std::uint8_t>& out, bool* store_exists = nullptr);
  std::uint32_t ReadText(const StoreRequest& request, std::wstring& out, bool* store_exists = nullptr);
  std::uint32_t ReadStringList(const StoreRequest& request, std::vector<std::wstring>& out,
                               bool* store_exists = nullptr);
  // The text with the quote rule (store types 1, 2, 4 and 6): a text of at least four
  // characters whose first is an apostrophe or a quotation mark and whose second,
  // second-to-last and last are that same character loses its first and last.
  // Only a result of 0 is unquoted; any other result leaves the text as ReadText gave it.
  std::uint32_t ReadTextUnquoted(const StoreRequest& request, std::wstring& out);
  // At most size - 1 characters and a NUL: 0 when the whole text fitted, else 122 (also for
  // size 0, which copies nothing). A value from the defaults is taken as it is and ends as 0;
  // another failure copies nothing.
  std::uint32_t ReadTextToBuffer(const StoreRequest& request, wchar_t* buffer, std::size_t size);
  // An empty key deletes the whole section instead.
  std::uint32_t Write(const StoreRequest& request, const settings_lite::Value& value);
  // A null text deletes.
  std::uint32_t WriteTextOrDelete(const StoreRequest& request, const wchar_t* text);
  // The key, or the whole section when the key is empty.
  std::uint32_t Delete(const StoreRequest& request);
  // The paths of the keys of the request's section; the list is replaced only on success. With
  // `existing_only`, a store that does not exist keeps nothing and lists no key.
  std::uint32_t Enumerate(const StoreRequest& request, std::vector<PropertyPath>& out, bool existing_only = false);

  // Stops the change watching of the local stores once another process serves them: while a
  // watch flag is set, a task on the global task processor clears both flags in turn and tells
  // the stores. Returns that task, or an empty handle when both flags were already clear.
  tasklib::task<void> TerminateStore();

  // The value (with its defaults marker) or nothing; errors are raised, not returned.
  // `store_exists` as for the typed reads.
  std::optional<settings_lite::Value> Read(const StoreRequest& request, bool* store_exists = nullptr);

 private:
  template <typename T, typename Convert>
  std::uint32_t ReadConverted(const StoreRequest& request, T& out, bool* store_exists, Convert convert);
  void DeleteUnlogged(const StoreRequest& request);
  void LogAccess(std::uint32_t result, const char* operation, const StoreRequest& request,
                 const settings_lite::Value* value) const;

  IStoreServerOwner& owner_;
  // Each task uses the stores, so the destructor waits for all of them, not only the last.
  std::mutex terminate_lock_;
  std::vector<tasklib::task<void>> terminate_tasks_;  // under terminate_lock_
};

}  // namespace qel::settings
