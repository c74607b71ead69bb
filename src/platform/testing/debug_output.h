// Test-only capture of the debugger output (OutputDebugStringA/W).
#pragma once

#include <string>

namespace qel::platform::testing {

// While a capture lives, all debugger output of the process is collected here instead of going
// to the configured sink. Captures do not nest.
class debug_output_capture {
 public:
  debug_output_capture();
  ~debug_output_capture();
  debug_output_capture(const debug_output_capture&) = delete;
  debug_output_capture& operator=(const debug_output_capture&) = delete;

  // Everything written so far, in order.
  std::string text() const;
};

}  // namespace qel::platform::testing
