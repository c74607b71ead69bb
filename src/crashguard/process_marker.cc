/*
 * Keeps a record of the installing module in the process environment; the name is built from the
 * current process id, so a marker inherited from a parent with another id is not found.
 */
#include "crashguard/process_marker.h"

#include "platform/errhandlingapi.h"
#include "platform/processenv.h"
#include "platform/processthreadsapi.h"
#include "platform/winerror.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

// A 64-bit address takes at most 20 digits, so it fits with its terminator.
constexpr p::DWORD kMarkerBufferSize = 32;

}  // namespace

std::wstring ProcessMarkerName() { return L"CrashHandlerInstalled-" + std::to_wstring(p::GetCurrentProcessId()); }

std::wstring ModuleAddressText(p::HMODULE module) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(module)); }

ProcessMarker ReadProcessMarker() {
  wchar_t buffer[kMarkerBufferSize] = {};
  const p::DWORD length = p::GetEnvironmentVariableW(ProcessMarkerName().c_str(), buffer, kMarkerBufferSize);
  ProcessMarker marker;
  if (length == 0) {
    marker.error = p::GetLastError();
    marker.state = marker.error == p::ERROR_ENVVAR_NOT_FOUND ? ProcessMarker::Absent : ProcessMarker::Unreadable;
    return marker;
  }
  marker.state = ProcessMarker::Present;
  // A value that fits returns its length without the terminator, at most 31; a 32-character one
  // returns 33, the size needed, and the buffer is not used.
  if (length < kMarkerBufferSize) marker.value.assign(buffer, length);
  return marker;
}

void SetProcessMarker(p::HMODULE module) {
  p::SetEnvironmentVariableW(ProcessMarkerName().c_str(), ModuleAddressText(module).c_str());
}

// A null value removes the variable, so a later read reports Absent.
void DeleteProcessMarker() { p::SetEnvironmentVariableW(ProcessMarkerName().c_str(), nullptr); }

}  // namespace qel::crashguard::detail
