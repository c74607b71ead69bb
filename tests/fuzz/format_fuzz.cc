// The printf-style formatter with any format string. Every argument the format may fetch is
// supplied: pointers to a text that reads as "a" both narrow and wide (so %s, %ls, %d, %p all
// get something valid) and doubles for the floating conversions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/format_printf.h"

namespace {

alignas(8) const char32_t kText[8] = {U'a', 0, 0, 0, 0, 0, 0, 0};
const void* const t = kText;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string format(reinterpret_cast<const char*>(data), size);
  format = format.substr(0, format.find('\0'));
  // A '*' would take a pointer's low bits as a width, and long digit runs ask for the largest
  // padding: each run then takes most of the time for nothing new (the unit tests cover both).
  if (format.find('*') != std::string::npos) return 0;
  std::size_t fetches = 0, digits = 0;
  for (const char c : format) {
    fetches += c == '%';
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 4) return 0;
  }
  if (fetches > 24) return 0;  // more arguments than supplied
  const double d = 1.5;
  qel::bugreport::FormatPrintf(format.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t,
                               t, t, t, t, t, t, t, t, d, d, d, d, d, d, d, d);
  return 0;
}
