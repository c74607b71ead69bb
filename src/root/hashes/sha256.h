// SHA-256 through a streaming context whose block transform is chosen per message from the
// processor feature word, with the PadLock hash engine tried first where one is present; a
// digest holder; and the file hasher that feeds a file through 32 MiB mapped views.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/windef.h"
#include "root/hashes/sha256_transforms.h"

namespace qel::root {
namespace detail {

struct padlock_hash_ctx;

class basic_hash {
 public:
  virtual void init() = 0;
  virtual void update(const void* data, std::uint64_t size) = 0;
  virtual void final(std::uint8_t* out) = 0;
  virtual std::uint64_t size() const = 0;
  virtual ~basic_hash() = default;
};

struct sha256_ctx {
  std::uint32_t state[8];
  alignas(16) std::uint8_t buffer[256];  // 64 bytes used; the rest reserved and zeroed at init
  std::uint64_t length_bits;
  std::uint32_t held;
  padlock_hash_ctx* hardware;
  sha256_transform_fn* transform;
};

void sha256_ctx_init(sha256_ctx& context);
void sha256_ctx_update(sha256_ctx& context, const void* data, std::uint64_t size);
// Writes the digest when out is given; always releases the hardware context and clears the
// transform.
void sha256_ctx_final(sha256_ctx& context, std::uint8_t* out);
// The transform that sha256_ctx_init picks for a feature word.
sha256_transform_fn* choose_sha256_transform(std::uint64_t feature_word);

}  // namespace detail

class sha256 : public detail::basic_hash {
 public:
  sha256() = default;
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  ~sha256() override;

  void init() override;
  void update(const void* data, std::uint64_t size) override;
  void final(std::uint8_t* out) override;
  std::uint64_t size() const override { return 32; }

 private:
  void release();
  std::unique_ptr<detail::sha256_ctx> context_;
};

class digest {
 public:
  explicit digest(std::size_t size = 0) : bytes_(size) {}
  virtual ~digest() = default;
  // Throws error "The digest is not initialized!" when empty.
  const std::vector<std::uint8_t>& data() const;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// init, the whole file through 32 MiB read-only views, final. The handle stays the caller's. A
// fault while a view is read (the file cut short meanwhile, a storage failure) throws
// exceptions::error with its code, 0xC0000006 for an in-page error; no mapping is left.
void hash_file(detail::basic_hash& hasher, qel::platform::HANDLE file, std::uint8_t* out);

}  // namespace qel::root
