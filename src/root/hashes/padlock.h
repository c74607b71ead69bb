// Thin wrappers of the VIA PadLock instructions: each loads the operand registers as the engine
// defines them and executes the instruction. Only for processors whose feature word has the
// engine's bit; elsewhere the instruction is undefined (SIGILL).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::root::padlock {

// AES with an expanded key schedule and a control word (16-byte aligned), `blocks` 16-byte
// blocks from source to destination.
void aes_ecb(const void* key_schedule, const void* control_word, const void* source, void* destination,
             std::size_t blocks);
void aes_cbc(const void* key_schedule, const void* control_word, const void* source, void* destination,
             std::size_t blocks, void* iv);

// The whole message with final padding (no bytes hashed before); the digest buffer holds the
// starting state as native 32-bit words and receives the result likewise.
void sha1_final(const void* source, void* digest, std::size_t total_bytes);
void sha256_final(const void* source, void* digest, std::size_t total_bytes);

// Whole 64-byte blocks without padding (multi-block mode).
void sha1_blocks(const void* source, void* digest, std::size_t blocks);
void sha256_blocks(const void* source, void* digest, std::size_t blocks);
// Whole 128-byte blocks of SHA-384/512.
void sha512_blocks(const void* source, void* digest, std::size_t blocks);

// Random bytes into the destination (at least 8 bytes of room); returns the count written.
std::uint32_t xstore(void* destination);

}  // namespace qel::root::padlock
