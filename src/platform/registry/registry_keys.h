// Private to the platform layer: open registry keys as kernel objects, shared by the registry
// functions and their native counterparts (an HKEY and a native key HANDLE are the same entry
// of the handle table).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/handles.h"
#include "platform/registry/registry_store.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

namespace qel::platform::detail::registry {

class key_object : public kernel_object {
 public:
  key_object(std::shared_ptr<registry::hive> h, key_row r, ACCESS_MASK a)
      : hive(std::move(h)), row(std::move(r)), access(a) {}
  // Closing the key completes its pending change notifications.
  ~key_object() override;

  const std::shared_ptr<registry::hive> hive;
  const key_row row;
  const ACCESS_MASK access;
  // Where the handle's listings stand (RegEnumKeyExW, RegEnumValueW), under listing_lock.
  mutable std::mutex listing_lock;
  mutable listing_cursor sub_keys_cursor;
  mutable listing_cursor values_cursor;
};

// A key to work on: an open key, or a predefined one (all rights).
struct key_ref {
  std::shared_ptr<registry::hive> hive;
  key_row row;
  ACCESS_MASK access = 0;
  std::shared_ptr<const key_object> object;  // null for predefined keys
};

// The key behind a handle; store_error 6 when it is neither predefined nor an open key.
key_ref resolve(HKEY key);
HKEY insert_key(const std::shared_ptr<registry::hive>& hive, key_row row, ACCESS_MASK access);

// store_error 5 unless the key was opened with every right in `needed`.
void require_access(const key_ref& key, ACCESS_MASK needed);

// The requested rights with the generic ones mapped to key rights; unknown bits are 87.
ACCESS_MASK key_access(ACCESS_MASK desired);

// Subkey path components; null or empty is none. A leading or doubled '\' is 161, a
// component longer than 255 characters 87; one trailing '\' is accepted.
std::vector<std::wstring> split_key_path(const wchar_t* path);

// The text fault injection matches against: "HKEY_LOCAL_MACHINE\path[\more]" (UTF-8).
std::string subject_of(const key_ref& key, std::wstring_view more = {});
// store_error with the injected error when a failure was injected for `function` on the key (and
// `more` below it). The subject is only made when a failure source is installed (tests).
void check_injected(const char* function, const key_ref& key, std::wstring_view more = {});

// Runs a registry function's body: a store failure becomes its result, and nothing escapes.
template <typename Fn>
LSTATUS guarded(Fn&& fn) {
  try {
    return static_cast<LSTATUS>(fn());
  } catch (const store_error& e) {
    return static_cast<LSTATUS>(e.code);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception&) {
    return ERROR_GEN_FAILURE;  // a thread that cannot start, ...
  }
}

// Ends the pending notifications registered through a key handle (signals their events).
void end_watches_of(const key_object* owner);

}  // namespace qel::platform::detail::registry
