/*
 * Collects debugger output in one process-wide string that exists just while a capture lives. The
 * constructor installs capture_text as the sink and starts an empty string. The destructor drops
 * the string but leaves the sink installed, which then returns false for each text until the next
 * capture.
 */
#include "platform/testing/debug_output.h"

#include <mutex>

#include "platform/system/debug_output_sink.h"

namespace qel::platform::testing {
namespace {

std::mutex& capture_lock() {
  static std::mutex lock;
  return lock;
}
// Guarded by capture_lock(); null when nothing captures.
std::string* g_capture = nullptr;

bool capture_text(const char* text, std::size_t size) {
  std::lock_guard guard(capture_lock());
  if (g_capture == nullptr) return false;
  g_capture->append(text, size);
  return true;
}

}  // namespace

debug_output_capture::debug_output_capture() {
  std::lock_guard guard(capture_lock());
  detail::set_debug_output_sink(&capture_text);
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

}  // namespace qel::platform::testing
