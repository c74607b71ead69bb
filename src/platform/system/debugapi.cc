#include "platform/debugapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/debug_output.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

std::mutex& capture_lock() {
  static std::mutex lock;
  return lock;
}
// Guarded by capture_lock(); null when nothing captures.
std::string* g_capture = nullptr;

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t put = detail::retry_eintr([&] { return ::write(fd, text, size); });
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

void write_to_file(const std::string& path, const char* text, std::size_t size) {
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
  {
    std::lock_guard guard(capture_lock());
    if (g_capture != nullptr) {
      g_capture->append(text, size);
      return;
    }
  }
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
  const std::string tracer = detail::status_field(*status, "TracerPid");
  return !tracer.empty() && tracer != "0";
}

}  // namespace

BOOL IsDebuggerPresent() { return traced() ? TRUE : FALSE; }

BOOL CheckRemoteDebuggerPresent(HANDLE process, BOOL* present) {
  if (present == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *present = traced() ? TRUE : FALSE;
  return TRUE;
}

namespace testing {

debug_output_capture::debug_output_capture() {
  std::lock_guard guard(capture_lock());
  delete g_capture;
  g_capture = new std::string();
}

debug_output_capture::~debug_output_capture() {
  std::lock_guard guard(capture_lock());
  delete g_capture;
  g_capture = nullptr;
}

std::string debug_output_capture::text() const {
  std::lock_guard guard(capture_lock());
  return g_capture != nullptr ? *g_capture : std::string();
}

}  // namespace testing
}  // namespace qel::platform
