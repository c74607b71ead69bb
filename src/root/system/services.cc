/*
 * Lists services or drivers through the service control manager. EnumerateServices finds the size
 * of the list, fetches it and hands the entries to a callback while the manager handle and the
 * buffer are still alive. EnumerateServicesDetailed builds on it: its callback copies each entry
 * and opens the service through the same manager handle for its configuration and process status.
 * An enumeration error becomes an entry in the result instead of leaving as an exception.
 */
#include <memory>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

constexpr p::DWORD kEntrySize = sizeof(p::ENUM_SERVICE_STATUSW);
constexpr p::DWORD kConfigBufferSize = 8192;

// Whole entries, aligned for the pointers inside them.
struct entry_buffer {
  // The array rounds down to whole entries while size keeps the bytes as given, so bytes must be a
  // multiple of kEntrySize, as EnumerateServices passes it.
  explicit entry_buffer(p::DWORD bytes) : entries(new p::ENUM_SERVICE_STATUSW[bytes / kEntrySize]), size(bytes) {}
  std::unique_ptr<p::ENUM_SERVICE_STATUSW[]> entries;
  p::DWORD size;
};

// The status buffers of one service; a service that cannot be opened keeps items 1 to 3 only.
void read_service_details(p::SC_HANDLE manager, ServiceManager::ServiceEntry& entry) {
  const scoped_service_handle service(
      p::OpenServiceW(manager, entry.service_name.c_str(), p::SERVICE_QUERY_CONFIG | p::SERVICE_QUERY_STATUS));
  if (!service) return;
  // 8192 / 8 gives 1024 64-bit words, which aligns the structure's pointers. The strings they
  // point to lie in this buffer too, so the path must be copied before it goes.
  auto config = std::make_unique<std::uint64_t[]>(kConfigBufferSize / 8);
  auto* configuration = reinterpret_cast<p::QUERY_SERVICE_CONFIGW*>(config.get());
  p::DWORD needed = 0;
  if (p::QueryServiceConfigW(service.get(), configuration, kConfigBufferSize, &needed)) {
    entry.config_valid = true;
    entry.start_type = configuration->dwStartType;
    if (configuration->lpBinaryPathName != nullptr) entry.binary_path = configuration->lpBinaryPathName;
  }
  std::uint64_t status[5] = {};  // 40 bytes
  entry.process_status_valid =
      p::QueryServiceStatusEx(service.get(), p::SC_STATUS_PROCESS_INFO, reinterpret_cast<p::BYTE*>(status),
                              sizeof(status), &needed) != 0;
  if (entry.process_status_valid) std::memcpy(&entry.process_status, status, sizeof(entry.process_status));
}

}  // namespace

// The callback must copy what it keeps: the entry's strings point into the buffer, and the handle
// closes on return. Failures throw with the last error's code.
void ServiceManager::EnumerateServices(std::uint32_t type, const EntryCallback& callback) {
  const scoped_service_handle manager(
      p::OpenSCManagerW(nullptr, p::SERVICES_ACTIVE_DATABASEW, p::SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) exceptions::throw_last_error(L"Unable to open the service control manager!");
  std::unique_ptr<entry_buffer> buffer;
  p::DWORD needed = 0, returned = 0, resume = 0;
  p::BOOL done =
      p::EnumServicesStatusW(manager.get(), type, p::SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume);
  // Whenever the list grew in between, ask for the size afresh and try again.
  while (!done && p::GetLastError() == p::ERROR_MORE_DATA) {
    // One entry more than the whole ones that fit in needed: with 48-byte entries and 100 bytes
    // needed, 100 / 48 + 1 = 3 entries, 144 bytes.
    buffer = std::make_unique<entry_buffer>((needed / kEntrySize + 1) * kEntrySize);
    // A partial read moves the resume position, and without the reset the next call would leave
    // out the entries before it.
    resume = 0;
    done = p::EnumServicesStatusW(manager.get(), type, p::SERVICE_STATE_ALL, buffer->entries.get(), buffer->size,
                                  &needed, &returned, &resume);
    if (!done && p::GetLastError() == p::ERROR_MORE_DATA) {
      resume = 0;
      done = p::EnumServicesStatusW(manager.get(), type, p::SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume);
    }
  }
  if (!done) exceptions::throw_last_error(L"Unable to enumerate system services!");
  if (!buffer) return;  // a first call that succeeds: no entries
  for (p::DWORD i = 0; i < returned; ++i) callback(manager.get(), buffer->entries[i]);
}

std::vector<ServiceManager::ServiceEntry> ServiceManager::EnumerateServicesDetailed(std::uint32_t type) {
  std::vector<ServiceEntry> services;
  try {
    EnumerateServices(type, [&](p::SC_HANDLE manager, const p::ENUM_SERVICE_STATUSW& found) {
      ServiceEntry entry;
      entry.service_name = found.lpServiceName;
      entry.display_name = found.lpDisplayName;
      entry.status = found.ServiceStatus;
      read_service_details(manager, entry);
      services.push_back(std::move(entry));
    });
  } catch (const exceptions::error& e) {
    ServiceEntry failure;
    // The message and code share the name field, as in "Unable to enumerate system services!: 5".
    // Entries collected before the error stay in front of this one.
    failure.service_name = root::to_wide(root::format("{}: {}", e.what(), static_cast<std::uint32_t>(e.code())));
    services.push_back(std::move(failure));
  }
  return services;
}

}  // namespace qel::systools
