#include "app/format_printf.h"

#include <cstdarg>

#include "root/strings.h"
#include "root/text.h"

namespace qel::bugreport {

// The wide arguments of wide conversions are turned into narrow copies by the formatter, which
// fetches every argument with the type its conversion gives it.
std::string FormatPrintf(const char* format, ...) {
  if (format == nullptr) return {};
  std::wstring text;
  va_list args;
  va_start(args, format);
  root::vsprintf(text, root::to_wide(std::string_view(format)).c_str(), args, root::text_convention::narrow_printf);
  va_end(args);
  return root::to_narrow(text);
}

}  // namespace qel::bugreport
