// Private to the platform layer: a sink that is offered the debugger output before the configured
// one (QEL_DEBUG_OUTPUT). The test-support library's capture (testing/debug_output.h) installs
// one; production executables never do.
#pragma once

#include <cstddef>

namespace qel::platform::detail {

// True when the sink took the text (the configured output then gets nothing).
using debug_output_sink = bool (*)(const char* text, std::size_t size);
void set_debug_output_sink(debug_output_sink sink);

}  // namespace qel::platform::detail
