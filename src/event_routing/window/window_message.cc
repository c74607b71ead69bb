// The two process-wide values of window handling.
#include <atomic>
#include <mutex>
#include <random>

#include "event_routing/window/window_handling.h"

namespace qel::event_routing::detail {
namespace {

constexpr const wchar_t* kWindowMessageName = L"InWndProcHandlingManager-F11114B9-D845-458F-828D-30B1800AA4EA";

// Callers that arrive together wait in call_once until the value is stored, so each returns with
// it in place.
std::once_flag message_once;
std::once_flag key_once;
std::atomic<platform::UINT> message{0};
std::atomic<std::uint64_t> process_key{0};

}  // namespace

void register_window_message() {
  std::call_once(message_once, [] { message = platform::RegisterWindowMessageW(kWindowMessageName); });
}

void draw_window_process_key() {
  std::call_once(key_once, [] {
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    // With high 0x1 and low 0x2 the key is 0x0000000100000002.
    process_key = (high << 32) | (low & 0xFFFFFFFFu);
  });
}

// Both values read 0 until their maker above has run.
platform::UINT window_message() { return message.load(); }
std::uint64_t window_process_key() { return process_key.load(); }

}  // namespace qel::event_routing::detail
