/*
 * Runs the PadLock AES, hash and random-number instructions from inline assembly, with operands in
 * the fixed registers they expect: source in RSI, destination or digest in RDI, count in RCX. The
 * instructions advance these registers, so they are read-write operands, and only the wrappers'
 * own parameter copies change. Memory is clobbered because the compiler can't tell from the
 * pointers what is read and written. The hash wrappers differ in RAX: zero asks for a padded
 * message, all ones for whole blocks.
 */
#include "root/hashes/padlock.h"

namespace qel::root::padlock {

// The instructions are emitted as bytes: the assembler knows them, but by their own names only
// on some versions.

void aes_ecb(const void* key_schedule, const void* control_word, const void* source, void* destination,
             std::size_t blocks) {
  asm volatile(".byte 0xf3, 0x0f, 0xa7, 0xc8"  // rep xcryptecb
               : "+S"(source), "+D"(destination), "+c"(blocks)
               : "d"(control_word), "b"(key_schedule)
               : "memory", "cc");
}

void aes_cbc(const void* key_schedule, const void* control_word, const void* source, void* destination,
             std::size_t blocks, void* iv) {
  // CBC also takes the IV pointer, in RAX; it is declared read-write so that the compiler does not
  // rely on the register keeping its value.
  asm volatile(".byte 0xf3, 0x0f, 0xa7, 0xd0"  // rep xcryptcbc
               : "+S"(source), "+D"(destination), "+c"(blocks), "+a"(iv)
               : "d"(control_word), "b"(key_schedule)
               : "memory", "cc");
}

void sha1_final(const void* source, void* digest, std::size_t total_bytes) {
  // With zero bytes hashed before, RCX is the length of the entire message, which is also the
  // length that the padding encodes.
  std::size_t hashed_before = 0;
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xc8"  // rep xsha1
               : "+S"(source), "+D"(digest), "+c"(total_bytes), "+a"(hashed_before)
               :
               : "memory", "cc");
}

void sha256_final(const void* source, void* digest, std::size_t total_bytes) {
  std::size_t hashed_before = 0;
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xd0"  // rep xsha256
               : "+S"(source), "+D"(digest), "+c"(total_bytes), "+a"(hashed_before)
               :
               : "memory", "cc");
}

// EAX all ones selects the multi-block mode: ECX counts blocks, nothing is padded.
void sha1_blocks(const void* source, void* digest, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xc8"
               : "+S"(source), "+D"(digest), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

void sha256_blocks(const void* source, void* digest, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xd0"
               : "+S"(source), "+D"(digest), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

void sha512_blocks(const void* source, void* digest, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xe0"  // rep xsha512
               : "+S"(source), "+D"(digest), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

std::uint32_t xstore(void* destination) {
  std::uint64_t count = 0, quality = 0;  // EDX 0: no divisor
  // RAX is output only and becomes the result; RDI advances as bytes are stored, so it is
  // read-write.
  asm volatile(".byte 0x0f, 0xa7, 0xc0" : "+D"(destination), "+d"(quality), "=a"(count) : : "memory");
  return static_cast<std::uint32_t>(count);
}

}  // namespace qel::root::padlock
