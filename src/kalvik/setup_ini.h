// The reader of the installer's "setup.ini" into a SetupData, with the completion of old part
// versions that carry only a build number.
#pragma once

#include <cstdint>
#include <string_view>

#include "kalvik/setup_data.h"

namespace qel::kalvik {

// The current layout, then the build-number completion. False when setup.ini cannot be loaded
// or holds a number that does not convert; the record is then left as it was.
bool ReadSetupIni(SetupData& data);
// The current layout alone, with the same result.
bool ReadSetupIniCurrentLayout(SetupData& data);

namespace detail {
// The major and minor bits a build-number-only version takes for an edition.
std::uint32_t completion_bits(std::uint32_t edition, std::uint32_t build);
// std::stoul on a 32-bit unsigned long: blanks, a sign (a '-' negates modulo 2^32) and decimal
// digits; std::invalid_argument without digits, std::out_of_range above 0xFFFFFFFF.
std::uint32_t to_u32(std::wstring_view text);
}  // namespace detail

}  // namespace qel::kalvik
