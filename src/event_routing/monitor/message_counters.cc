#include "event_routing/monitor/message_counters.h"

#include <atomic>

namespace qel::event_routing::detail {
namespace {
// Plain atomics with constant initialisation: usable before and after any singleton.
std::atomic<std::uint32_t> g_event_messages{0};
std::atomic<std::uint32_t> g_request_messages{0};
std::atomic<std::uint32_t> g_snowball_messages{0};
}  // namespace

std::uint32_t NextEventMessageId() { return g_event_messages.fetch_add(1) + 1; }
std::uint32_t NextRequestMessageId() { return g_request_messages.fetch_add(1) + 1; }
std::uint32_t NextSnowballMessageId() { return g_snowball_messages.fetch_add(1) + 1; }

}  // namespace qel::event_routing::detail
