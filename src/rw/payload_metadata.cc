#include "rw/payload_metadata.h"

#include <fmt/format.h>

#include "root/environment.h"
#include "root/text.h"

namespace qel::rw {
namespace {

constexpr bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string dump_description_utf8(std::wstring_view text) {
  // A plain conversion into a 300-byte buffer fails or stops inside a character when the text is
  // longer; the service needs valid UTF-8, so the cut falls between two characters.
  text = text.substr(0, text.find(L'\0'));
  std::string utf8 = root::to_narrow(text);
  if (utf8.size() <= max_dump_description_bytes) return utf8;
  std::size_t end = max_dump_description_bytes;
  while (end > 0 && is_continuation_byte(utf8[end])) --end;
  utf8.resize(end);
  return utf8;
}

std::string os_version_text(const platform::RTL_OSVERSIONINFOEXW& version) {
  return fmt::format("{}.{}.{} {}", version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
                     version.wServicePackMajor);
}

std::string os_version_text() { return os_version_text(environment::os_version::instance()->version); }

}  // namespace qel::rw
