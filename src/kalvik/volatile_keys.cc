/*
 * Keeps marker values below a registry root that has to be volatile, and rebuilds that root when
 * it turns out to be persistent. Reading a flag and recreating an entry both probe the root, and
 * start a rebuild only when the probe could run and found it persistent. The rebuild copies the
 * values into memory, deletes the root and writes each entry back through RecreateVolatileEntry,
 * which probes again. With the root just deleted that probe is not valid, so the two functions do
 * not keep calling each other.
 */
#include "kalvik/volatile_keys.h"

#include <map>

#include "kalvik/setup_data.h"
#include "log/log_client.h"
#include "log/log_stream.h"
#include "platform/winerror.h"
#include "root/registry.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

constexpr const wchar_t* kVolatileRoot = L"SOFTWARE\\Vantrel_Volatile";

#define QEL_SITE QEL_LOG_SITE("vantrel_fwk", "C2D4082D")

std::wstring under_root(const std::wstring& name) { return std::wstring(kVolatileRoot) + L"\\" + name; }

// Every value of a product key whose default value reads as a DWORD; false otherwise.
bool collect_values(p::HKEY root, const std::wstring& name, std::vector<VolatileValue>& values) {
  try {
    const registry::opened_key key =
        registry::open_key(registry::key_location(root, under_root(name)), p::KEY_QUERY_VALUE);
    // Used only for its exception: a default value that is missing or not a DWORD throws, and the
    // catch below makes the caller skip the key.
    registry::key(key.get(), L"").query_dword();
    for (const registry::ValueEntry& entry : registry::enum_value_names(registry::borrow(key))) {
      registry::raw_value_view raw = registry::query_raw_value(key, entry.name);
      values.push_back({entry.name, raw.type, std::move(raw.data)});
    }
    return true;
  } catch (const registry::exceptions::registry_error&) {
    return false;
  }
}

}  // namespace

bool IsVolatileFlagSet(const std::wstring& product_id, const std::wstring& value_name) {
  std::uint32_t value = 0;
  // Read before the root is probed, because a rebuild drops the keys without a DWORD default value
  // and could change the answer.
  const bool set = registry::try_get_dword(registry::key_location(p::HKEY_LOCAL_MACHINE, under_root(product_id)),
                                           value_name, value) &&
                   value == 1;
  const VolatileTestResult test = TestVolatileRoot(p::HKEY_LOCAL_MACHINE);
  if (test.valid && !test.is_volatile) RepairVolatileRoot(p::HKEY_LOCAL_MACHINE);
  return set;
}

VolatileTestResult TestVolatileRoot(p::HKEY root) {
  VolatileTestResult result;
  p::HKEY opened = nullptr;
  // A missing root also ends here, with valid still false, so callers do not try to repair it.
  if (p::RegOpenKeyExW(root, kVolatileRoot, 0, p::KEY_CREATE_SUB_KEY, &opened) != p::ERROR_SUCCESS) return result;
  const registry::opened_key volatile_root(opened, true);
  // A key that already existed would be opened instead of created, which would say nothing about
  // the root; the random name avoids that.
  const std::wstring name = L"test-" + MakeRandomGuidText();
  p::HKEY created_key = nullptr;
  const p::LSTATUS status =
      p::RegCreateKeyExW(volatile_root.get(), name.c_str(), 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                         p::KEY_SET_VALUE | p::KEY_CREATE_SUB_KEY, nullptr, &created_key, nullptr);
  const registry::opened_key created(created_key, true);
  if (status == static_cast<p::LSTATUS>(p::ERROR_CHILD_MUST_BE_VOLATILE)) {
    log::Stream(log::level::debug, QEL_SITE) << "Vantrel_Volatile is volatile";
    result = {true, true};
  } else if (status == p::ERROR_SUCCESS) {
    log::Stream(log::level::error, QEL_SITE) << "Vantrel_Volatile is NOT volatile!!!";
    // Only this branch has made a key, and a persistent one would outlast a restart, so it is
    // removed again.
    registry::delete_key(registry::key_location(root, under_root(name)), true);
    result = {false, true};
  } else {
    log::Stream(log::level::warning, QEL_SITE) << "Could not create testing volatile key " << status;
  }
  return result;
}

// Mended: each product key comes back with the values it had (its marker value included),
// where the rebuild used to set every marker to 1, turning a cleared marker into a pending
// reboot.
void RepairVolatileRoot(p::HKEY root) noexcept {
  std::map<std::wstring, std::vector<VolatileValue>, utf16_less> collected;
  try {
    for (const std::wstring& name : registry::enum_subkeys(registry::key_location(root, kVolatileRoot))) {
      // Fresh for each key, so values gathered before a failure are dropped together with the key.
      std::vector<VolatileValue> values;
      if (collect_values(root, name, values)) collected.emplace(name, std::move(values));
    }
  } catch (const registry::exceptions::registry_error&) {
    return;
  } catch (const std::exception&) {
    return;
  }
  try {
    registry::delete_key(registry::key_location(root, kVolatileRoot), false);
  } catch (const std::exception&) {
    log::Stream(log::level::warning, QEL_SITE) << "Could not delete non-volatile vantrel key";
    // Going on would be wrong while the root is still persistent: RecreateVolatileEntry would find
    // it so and call this function again.
    return;
  }
  for (const auto& [name, values] : collected) RecreateVolatileEntry(root, name, values);
}

void RecreateVolatileEntry(p::HKEY root, const std::wstring& name, const std::wstring& value_name) {
  const std::uint32_t one = 1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&one);
  // The DWORD is passed as its four bytes in memory order, 01 00 00 00 on Windows.
  RecreateVolatileEntry(root, name, {VolatileValue{value_name, p::REG_DWORD, {bytes, bytes + sizeof one}}});
}

void RecreateVolatileEntry(p::HKEY root, const std::wstring& name, const std::vector<VolatileValue>& values) {
  const VolatileTestResult test = TestVolatileRoot(root);
  if (test.valid && !test.is_volatile) RepairVolatileRoot(root);
  try {
    // Windows creates missing parent keys with the same option, so this call also brings back a
    // deleted root as volatile.
    const registry::opened_key key = registry::create_key(registry::key_location(
        root, under_root(name), p::KEY_SET_VALUE | p::KEY_CREATE_SUB_KEY, p::REG_OPTION_VOLATILE));
    for (const VolatileValue& value : values)
      registry::set_value(registry::borrow(key), value.name, value.data.data(),
                          static_cast<std::uint32_t>(value.data.size()), value.type);
  } catch (const registry::exceptions::registry_error&) {
    // the marker stays missing; the next query reads it as not set
  }
}

}  // namespace qel::kalvik
