// The three process-wide numbers of monitored messages ("monitoring_message_id"), one each for
// events, requests and snowballs. Each starts at 0 and is incremented before use, so the first
// message of a kind gets 1; the kinds never share a number sequence.
#pragma once

#include <cstdint>

namespace qel::event_routing::detail {

std::uint32_t NextEventMessageId();
std::uint32_t NextRequestMessageId();
std::uint32_t NextSnowballMessageId();

}  // namespace qel::event_routing::detail
