// Settings values as registry values: the bytes and type a value is written as, the value a raw
// registry value stands for, and the hash of both that the registry stores' snapshots keep.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "root/registry.h"
#include "settings/settings_value.h"

namespace qel::settings_accessor {

struct registry_data {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
};

// bool and 32-bit numbers as a 32-bit number (4 bytes, bool 1 or 0), 64-bit numbers as a 64-bit
// number (8 bytes), wide text as a string (UTF-16 units and one NUL), a list as a multi-string
// (each text and a NUL, then one more NUL; nothing at all for an empty list), a blob as binary.
// Empty values and narrow text: qel::exceptions::error 50; a size beyond 32 bits:
// gsl::narrowing_error.
registry_data to_registry_data(const settings_lite::Value& value);

// A raw value of the types the stores use: a 32-bit number as unsigned 32-bit, a 64-bit number
// as unsigned 64-bit (a short one zero-extended), a string as wide text without its trailing
// NULs, a multi-string as a list, anything else as a blob. gsl::narrowing_error for data beyond
// 32 bits.
settings_lite::Value parse_raw(const registry::custom_raw_value_view& raw);

// XXH64 with seed 0 over registry data.
std::uint64_t hash_data(std::span<const std::uint8_t> data);
// The hash the registry data of the value will have once written.
std::uint64_t hash_value(const settings_lite::Value& value);

}  // namespace qel::settings_accessor
