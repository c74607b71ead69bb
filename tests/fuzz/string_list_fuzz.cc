// List texts from any text: splitting either fails with one of its two errors or gives items
// that join back to a text splitting to the same items.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "root/text.h"
#include "settings/storage/values/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring text = qel::root::from_utf16le(bytes.substr(0, size & ~std::size_t{1}));
  std::vector<std::wstring> items;
  try {
    items = qel::settings::SplitStringList(text);
  } catch (const qel::settings::UnexpectedEscapeCharacter&) {
    return 0;
  } catch (const qel::settings::UnexpectedEndOfInput&) {
    return 0;
  }
  if (qel::settings::SplitStringList(qel::settings::JoinStringList(items)) != items &&
      items != std::vector<std::wstring>{L""})
    __builtin_trap();
  return 0;
}
