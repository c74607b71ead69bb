// Raw registry values of every type and length, as another program can leave them, through the
// wrapper's decoding and the settings value a registry store makes of them: nothing reads past
// the data, nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "root/registry.h"
#include "settings/storage/registry/registry_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the type (0 to 15, so the unused ones come up too), the rest is the data.
  const std::uint32_t type = data[0] & 0x0F;
  const auto copy = std::make_unique<std::uint8_t[]>(size - 1);
  if (size > 1) std::memcpy(copy.get(), data + 1, size - 1);
  const qel::registry::custom_raw_value_view raw{L"value", type, std::span<const std::uint8_t>(copy.get(), size - 1)};
  qel::registry::visit_raw_value(raw, [](const auto& kind) { (void)kind; });
  const qel::settings_lite::Value value = qel::settings_accessor::parse_raw(raw);
  (void)qel::settings_accessor::hash_data(raw.data);
  // What a store writes back for the value has the hash the snapshot would keep for it.
  if (value.index() != 0) (void)qel::settings_accessor::hash_value(value);
  return 0;
}
