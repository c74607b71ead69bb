// Ini documents from any bytes: parsing never crashes or recurses per level, and a rendering
// that succeeds reads back as a document that renders the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "root/exceptions.h"
#include "root/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::ini::IniFile document;
  try {
    document.Parse(data, data + size);
  } catch (const qel::exceptions::error&) {
    return 0;  // too deep a section, or text that does not convert
  } catch (const std::exception&) {
    return 0;
  }
  std::vector<std::uint8_t> first;
  if (!document.Serialize(first)) return 0;
  qel::ini::IniFile reloaded;
  reloaded.Parse(first);
  std::vector<std::uint8_t> second;
  if (!reloaded.Serialize(second) || second != first) std::abort();
  return 0;
}
