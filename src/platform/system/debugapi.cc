/*
 * Delivers debugger output and tells whether a tracer is attached. Text goes first to an installed
 * capture sink, then to the target named by QEL_DEBUG_OUTPUT, and is dropped when neither exists;
 * the wide call converts to UTF-8 and takes the same path. Both debugger queries rest on one
 * reading of the process status file.
 */
#include "platform/debugapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/system/debug_output_sink.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

// Null means no sink. The release store pairs with the acquire load, and a call that has already
// loaded the old pointer may still run it after a change.
std::atomic<detail::debug_output_sink> g_sink{nullptr};

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t put = detail::retry_eintr([&] { return ::write(fd, text, size); });
    // Output is best effort: the rest of the text is dropped on an error, as the callers have no
    // way to report one.
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

void write_to_file(const std::string& path, const char* text, std::size_t size) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
  // when the last path component is a symbolic link.
  const int fd = detail::retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644); });
  if (fd < 0) return;
  write_all(fd, text, size);
  ::close(fd);
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  const std::size_t size = std::strlen(text);
  const detail::debug_output_sink capture = g_sink.load(std::memory_order_acquire);
  if (capture != nullptr && capture(text, size)) return;
  const auto sink = config::setting("QEL_DEBUG_OUTPUT");
  if (!sink) return;
  if (*sink == "stderr") {
    write_all(STDERR_FILENO, text, size);
    return;
  }
  write_to_file(*sink, text, size);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  OutputDebugStringA(unicode::wide_to_utf8(text).c_str());
}

namespace {

bool traced() {
  const auto status = detail::read_whole_file("/proc/self/status");
  if (!status) return false;
  // The kernel writes 0 here when nobody traces the process.
  const std::string tracer = detail::status_field(*status, "TracerPid");
  return !tracer.empty() && tracer != "0";
}

}  // namespace

BOOL IsDebuggerPresent() { return traced() ? TRUE : FALSE; }

BOOL CheckRemoteDebuggerPresent(HANDLE process, BOOL* present) {
  // Only the handle GetCurrentProcess returns is accepted, because the status read is always that
  // of this process.
  if (present == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *present = traced() ? TRUE : FALSE;
  return TRUE;
}

namespace detail {

void set_debug_output_sink(debug_output_sink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace detail
}  // namespace qel::platform
