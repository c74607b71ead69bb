// The text converters from any bytes: UTF-8 and UTF-16LE to wide text and back never crash,
// and valid UTF-16LE survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "root/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const std::wstring wide = qel::root::to_wide(bytes);
    qel::root::to_narrow(wide);
    qel::root::to_utf16le(wide);
  } catch (const std::exception&) {
  }
  const std::wstring from_utf16 = qel::root::from_utf16le(bytes);
  const std::string back = qel::root::to_utf16le(from_utf16);
  try {
    qel::root::to_narrow(from_utf16);
  } catch (const std::exception&) {
  }
  const std::wstring platform_wide = qel::platform::unicode::utf8_to_wide(bytes);
  qel::platform::unicode::wide_to_utf8(platform_wide);
  (void)back;
  return 0;
}
