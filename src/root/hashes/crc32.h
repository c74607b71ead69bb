// CRC-32 of ISO-HDLC, zlib and the gzip trailer: reflected polynomial 0xEDB88320, initial value
// all ones, final complement. Four routines compute the same value; each call picks one from
// the processor feature word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::root {

// The CRC of everything so far: `previous` is the value returned for the earlier pieces (0 for
// a new stream), so feeding a stream in pieces gives the value of feeding it at once.
std::uint32_t crc32(std::uint32_t previous, const void* data, std::size_t size);

namespace detail {

// The slicing table: 8 tables of 256 entries, table k at entries 256k to 256k + 255.
extern const std::array<std::uint32_t, 8 * 256> crc32_slicing_table;

// The routines take and return the raw CRC register (no complements).
std::uint32_t crc32_slice8(const void* data, std::size_t size, std::uint32_t reg, const std::uint32_t* table);
std::uint32_t crc32_slice4(const void* data, std::size_t size, std::uint32_t reg, const std::uint32_t* table);
std::uint32_t crc32_pclmul(const void* data, std::size_t size, std::uint32_t reg);
std::uint32_t crc32_pclmul_avx(const void* data, std::size_t size, std::uint32_t reg);

enum class crc32_routine { slice8, slice4, pclmul, pclmul_avx };

// PCLMULQDQ (bit 9): its AVX form with bit 10, else the SSE form; else slicing-by-4 on older
// or in-order cores (bit 32); else slicing-by-8.
crc32_routine select_crc32_routine(std::uint64_t feature_word);

// Runs one routine on the register.
std::uint32_t run_crc32_routine(crc32_routine routine, const void* data, std::size_t size, std::uint32_t reg);

}  // namespace detail
}  // namespace qel::root
