// Ini documents from any bytes: parsing never crashes or recurses per level, and a rendering
// that succeeds reads back, with nothing lost and ended by a line end, as a document that renders
// the same (a store's own saves are never refused as lossy or unfinished).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "root/exceptions.h"
#include "root/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static_cast<void>(qel::ini::ends_within_line(data, data + size));
  qel::ini::IniFile document;
  qel::ini::ParseLoss loss;
  try {
    document.Parse(data, data + size, &loss);
  } catch (const qel::exceptions::error&) {
    return 0;  // too deep a section, or text that does not convert
  } catch (const std::exception&) {
    return 0;
  }
  if (loss && loss.what.empty()) std::abort();
  std::vector<std::uint8_t> first;
  if (!document.Serialize(first)) return 0;
  if (qel::ini::ends_within_line(first.data(), first.data() + first.size())) std::abort();
  qel::ini::IniFile reloaded;
  reloaded.Parse(first, &loss);
  if (loss) std::abort();
  std::vector<std::uint8_t> second;
  if (!reloaded.Serialize(second) || second != first) std::abort();
  return 0;
}
