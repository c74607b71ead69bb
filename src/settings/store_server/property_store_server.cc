/*
 * Carries out single reads, writes, deletes and listings on a store named by a StoreRequest, and
 * turns the errors raised on the way into result codes. Raw ini files go to their own accessor,
 * and other stores go through the owner's front end by property path. The typed reads share
 * ReadConverted, which reads, logs and then converts, and the text readers add the quote rule on
 * top. Writes and deletes through the front end are also handed to the owner for its read cache.
 * TerminateStore works in the background on the same stores, so its tasks are kept until they end
 * and the destructor waits for them.
 */
#include "settings/store_server/property_store_server.h"

#include <type_traits>
#include <variant>

#include "log/log_client.h"
#include "root/format.h"
#include "root/text.h"
#include "settings/caller_buffer.h"
#include "settings/property_error.h"
#include "settings/settings_interface.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/values/string_list.h"
#include "settings/storage/values/value_conversions.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/tasks_module.h"

#define QEL_SITE QEL_LOG_SITE("settings", "5707E5E7")

namespace qel::settings {
namespace {

using settings_lite::Value;

// Codes are signed in the error and unsigned in the results, so a code of -1 becomes 4294967295,
// all bits set.
std::uint32_t code_of(const exceptions::error& failure) { return static_cast<std::uint32_t>(failure.code()); }

// Every store type without an implementation fails the same way, with no code of its own.
void require_implementation(StoreType type) {
  // Callers run this before they touch a store, so a refused type has changed nothing.
  if (!IsStoreType(type))
    throw exceptions::property_error(L"StoreServer: unknown store type, unable to pick an implementation");
}

// Drops one quote pair from a text quoted twice at both ends. A text in single quotes such as 'ab'
// stays as it is, and a mixed pair does not count.
void unquote(std::wstring& text) {
  // The test below looks at the first two and the last two characters. With fewer than four these
  // would overlap, and ''' would pass as doubled at both ends.
  if (text.size() < 4) return;
  const wchar_t quote = text.front();
  if (quote != L'\'' && quote != L'"') return;
  if (text[1] != quote || text[text.size() - 2] != quote || text.back() != quote) return;
  // ''abc'' has 7 characters, so the 5 from index 1 are kept: 'abc'. The shortest case, four
  // apostrophes, leaves two.
  text = text.substr(1, text.size() - 2);
}

// Gives the kind's name and its value, with one branch for each alternative. The last branch takes
// whatever is left as a blob, so a new alternative needs its own branch before it.
std::string kind_text(const Value& value) {
  return std::visit(
      []<typename T>(const T& v) -> std::string {
        if constexpr (std::is_same_v<T, std::monostate>)
          return "empty";
        else if constexpr (std::is_same_v<T, bool>)
          return root::format("bool: {}", v);
        else if constexpr (std::is_same_v<T, std::int32_t>)
          return root::format("int32_t: {}", v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return root::format("int64_t: {}", v);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
          return root::format("uint32_t: {}", v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return root::format("uint64_t: {}", v);
        else if constexpr (std::is_same_v<T, std::string>)
          return root::format("string: '{}'", v);
        else if constexpr (std::is_same_v<T, std::wstring>)
          return root::format("wstring: '{}'", v);
        else if constexpr (std::is_same_v<T, settings_lite::StringList>) {
          // The elements are joined by commas without escaping: a, b;c and an empty text give
          // "a,b;c,". This is for reading in the log and cannot be split back reliably.
          std::string text = "wstring_list: ";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) text += ',';
            text += root::to_narrow(v[i]);
          }
          return text;
        } else
          return root::format("blob: {}", settings_lite::base64_encode(v));
      },
      value.variant());
}

}  // namespace

std::string ValueLogText(const Value& value) { return root::format("Variant({})", kind_text(value)); }

// Both text kinds are split as list text, the narrow one after widening. They must be caught here,
// before the general conversion that the remaining kinds get.
std::vector<std::wstring> ToStringList(const Value& value) {
  if (const auto* text = std::get_if<std::wstring>(&value.variant())) return SplitStringList(*text);
  if (const auto* text = std::get_if<std::string>(&value.variant())) return SplitStringList(root::to_wide(*text));
  return settings_lite::to_wstring_list(value);
}

PropertyStoreServer::~PropertyStoreServer() {
  // The lock is held during the waits. That cannot block the tasks, because their body never takes
  // terminate_lock_.
  std::lock_guard guard(terminate_lock_);
  for (const auto& task : terminate_tasks_) task.wait(tasklib::no_timeout);
}

void PropertyStoreServer::LogAccess(std::uint32_t result, const char* operation, const StoreRequest& request,
                                    const Value* value) const {
  // Tested first, so that no line is formatted while the log is off.
  if (!owner_.LogsStoreAccess()) return;
  std::string line = root::format(
      "[settings module] Property Store Access | Result: {}, Operation: {}, StoreType: {}, StorePath: '{}', "
      "Section: '{}', Key: '{}'",
      result, operation, static_cast<std::uint32_t>(request.GetStoreType()), request.PhysicalPath(), request.Section(),
      request.Key());
  // Only operations that have a value pass one. A read that found nothing, a delete and a listing
  // end after the key.
  if (value != nullptr) line += ", Value: " + ValueLogText(*value);
  log::Stream(log::level::debug, QEL_SITE) << line;
}

std::optional<Value> PropertyStoreServer::Read(const StoreRequest& request, bool* store_exists) {
  require_implementation(request.GetStoreType());
  settings_lite::SettingsLite& front_end = owner_.GetFrontEnd();
  if (request.GetStoreType() == StoreType::IniFile)
    return front_end.GetIniFileAccessor(request.PhysicalPath())->Read(request.Section(), request.Key());
  // The pointer chooses the read: with it, ReadExisting is used and reports whether the store
  // exists; without it, the plain Read.
  if (store_exists != nullptr) return front_end.ReadExisting(request.GetPropertyPath(), *store_exists);
  return front_end.Read(request.GetPropertyPath());
}

// Common body of the typed reads. The access line is written before the conversion, so it shows
// the value in the kind the store gave: a number kept in an ini file is logged as wstring: '5'
// even when ReadInt32 asked for it. An error raised by Read goes straight to the handler and
// writes no line.
template <typename T, typename Convert>
std::uint32_t PropertyStoreServer::ReadConverted(const StoreRequest& request, T& out, bool* store_exists,
                                                 Convert convert) {
  try {
    const std::optional<Value> value = Read(request, store_exists);
    if (!value) {
      LogAccess(result_code::not_found, "read", request, nullptr);
      return result_code::not_found;
    }
    // A default is a successful read with its own code, 3567, so callers that test for 0 alone see
    // only values from the store.
    const std::uint32_t result = value->is_default ? result_code::from_built_in_defaults : 0;
    LogAccess(result, "read", request, &*value);
    // Assigned last: if convert throws, the caller's output keeps what it had and the conversion's
    // code is returned.
    out = convert(*value);
    return result;
  } catch (const exceptions::error& failure) {
    return code_of(failure);
  }
}

std::uint32_t PropertyStoreServer::ReadInt32(const StoreRequest& request, std::int32_t& out, bool* store_exists) {
  return ReadConverted(request, out, store_exists, [](const Value& v) { return settings_lite::to_int32(v); });
}

std::uint32_t PropertyStoreServer::ReadInt64(const StoreRequest& request, std::int64_t& out, bool* store_exists) {
  return ReadConverted(request, out, store_exists, [](const Value& v) { return settings_lite::to_int64(v); });
}

std::uint32_t PropertyStoreServer::ReadBlob(const StoreRequest& request, std::vector<std::uint8_t>& out,
                                            bool* store_exists) {
  return ReadConverted(request, out, store_exists, [](const Value& v) { return settings_lite::to_blob(v); });
}

std::uint32_t PropertyStoreServer::ReadText(const StoreRequest& request, std::wstring& out, bool* store_exists) {
  return ReadConverted(request, out, store_exists, [](const Value& v) { return settings_lite::to_wstring(v); });
}

std::uint32_t PropertyStoreServer::ReadStringList(const StoreRequest& request, std::vector<std::wstring>& out,
                                                  bool* store_exists) {
  return ReadConverted(request, out, store_exists, [](const Value& v) { return ToStringList(v); });
}

std::uint32_t PropertyStoreServer::ReadTextUnquoted(const StoreRequest& request, std::wstring& out) {
  const std::uint32_t result = ReadText(request, out);
  // A default returns 3567 and so keeps its quotes, as does any text from a store type outside the
  // rule.
  if (result == 0 && KeepsQuotedTexts(request.GetStoreType())) unquote(out);
  return result;
}

std::uint32_t PropertyStoreServer::ReadTextToBuffer(const StoreRequest& request, wchar_t* buffer, std::size_t size) {
  std::wstring text;
  const std::uint32_t result = ReadText(request, text);
  // A default counts as found here. Other results return before the buffer is touched.
  if (result != 0 && result != result_code::from_built_in_defaults) return result;
  if (result == 0 && KeepsQuotedTexts(request.GetStoreType())) unquote(text);
  // The copy's own result is returned, 0 or 122, so the caller no longer sees that a text came
  // from the defaults.
  return CopyToCallerBuffer(text, buffer, size);
}

std::uint32_t PropertyStoreServer::Write(const StoreRequest& request, const Value& value) {
  // Delete does its own logging, so such a call appears in the log as a delete and without the
  // value.
  if (request.Key().empty()) return Delete(request);
  std::uint32_t result = 0;
  try {
    require_implementation(request.GetStoreType());
    if (request.GetStoreType() == StoreType::IniFile) {
      owner_.GetFrontEnd().GetIniFileAccessor(request.PhysicalPath())->Write(request.Section(), request.Key(), value);
    } else {
      const PropertyPath path = request.GetPropertyPath();
      owner_.GetFrontEnd().Write(path, value);
      // Reached only when the store took the write; a failed one throws past it and leaves the
      // cache alone. Raw ini files have no property path to cache under, so their branch has no
      // such step.
      owner_.ApplyLocalChange(path, value);
    }
  } catch (const exceptions::error& failure) {
    result = code_of(failure);
  }
  // Failed writes are logged too, with the error's code as the result.
  LogAccess(result, "write", request, &value);
  return result;
}

std::uint32_t PropertyStoreServer::WriteTextOrDelete(const StoreRequest& request, const wchar_t* text) {
  // Only null deletes. An empty text is a value like any other and is written, provided the
  // request has a key.
  if (text == nullptr) return Delete(request);
  return Write(request, Value(std::wstring(text)));
}

// The deletion itself, which raises its errors; Delete turns them into a code and logs them.
void PropertyStoreServer::DeleteUnlogged(const StoreRequest& request) {
  require_implementation(request.GetStoreType());
  if (request.GetStoreType() == StoreType::IniFile) {
    const auto accessor = owner_.GetFrontEnd().GetIniFileAccessor(request.PhysicalPath());
    if (request.Key().empty()) {
      accessor->DeleteSection(request.Section());
    } else {
      accessor->DeleteKey(request.Section(), request.Key());
    }
    return;
  }
  const PropertyPath path = request.GetPropertyPath();
  owner_.GetFrontEnd().Delete(path);
  // No value tells the owner that the path is gone. With an empty key the path names the section,
  // so the cached values of its keys have to go as well.
  owner_.ApplyLocalChange(path, std::nullopt);
}

std::uint32_t PropertyStoreServer::Delete(const StoreRequest& request) {
  std::uint32_t result = 0;
  try {
    DeleteUnlogged(request);
  } catch (const exceptions::error& failure) {
    result = code_of(failure);
  }
  LogAccess(result, "delete", request, nullptr);
  return result;
}

std::uint32_t PropertyStoreServer::Enumerate(const StoreRequest& request, std::vector<PropertyPath>& out,
                                             bool existing_only) {
  std::uint32_t result = 0;
  try {
    require_implementation(request.GetStoreType());
    // A raw ini file has no scheme, so its keys cannot be named: building the path raises 13.
    const PropertyPath path = request.GetPropertyPath();
    settings_lite::SettingsLite& front_end = owner_.GetFrontEnd();
    // Collected in a local list and moved out at the end, so an error halfway leaves the caller's
    // list untouched.
    std::vector<PropertyPath> listed;
    for (const settings_lite::PropertyPath& found :
         existing_only ? front_end.EnumerateExisting(path) : front_end.Enumerate(path))
      listed.emplace_back(found);
    out = std::move(listed);
  } catch (const exceptions::error& failure) {
    result = code_of(failure);
  }
  LogAccess(result, "enumerate", request, nullptr);
  return result;
}

// The flags are cleared by the task and not by this call. A second call made before the task has
// run still finds them set and makes another task, which is why a list of tasks is kept.
tasklib::task<void> PropertyStoreServer::TerminateStore() {
  settings_lite::Storages& stores = owner_.GetFrontEnd().storages();
  if (!stores.watchingEnabled() && !stores.notifyingEnabled()) return {};
  // The stores are captured by reference, so they must outlive the task. Each flag is cleared
  // before the matching stopWatching call.
  auto body = [&stores] {
    stores.disableWatching();
    stores.stopWatching(0);
    stores.disableNotifying();
    stores.stopWatching(1);
  };
  auto task = tasklib::detail::make_task_object<tasklib::detail::task_with_proc<void, decltype(body)>>(
      "qel::settings::PropertyStoreServer::TerminateStore", std::move(body));
  task->set_task_container(tasklib::get_module_task_container()->get_low_level_container());
  const tasklib::task<void> handle(task);
  {
    std::lock_guard guard(terminate_lock_);
    // wait(0) only asks whether a task has ended. Dropping the ended ones keeps the list from
    // growing with each call.
    std::erase_if(terminate_tasks_, [](const tasklib::task<void>& kept) { return kept.wait(0); });
    // Kept before it is submitted, so a task never runs without being in the list the destructor
    // waits on.
    terminate_tasks_.push_back(handle);
  }
  // Submitted after the lock is released, so the processor is not entered with terminate_lock_
  // held.
  tasklib::get_global_task_processor()->Submit(task, false);
  return handle;
}

}  // namespace qel::settings
