// The byte streams that compound values are written to and read from. Writes are gathered in a
// small inline buffer so that length prefixes and numbers do not touch the vector one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::serialization {

class out_stream_ifc {
 public:
  virtual ~out_stream_ifc() = default;
  virtual void write(const void* data, std::size_t count) = 0;
};

// Appends to a target vector; finish() (or the destructor) flushes what is still buffered.
class out_blob_stream : public out_stream_ifc {
 public:
  static constexpr std::size_t inline_size = 256;

  explicit out_blob_stream(std::vector<std::uint8_t>& target) : target_(target) {}
  out_blob_stream(const out_blob_stream&) = delete;
  out_blob_stream& operator=(const out_blob_stream&) = delete;
  ~out_blob_stream() override { finish(); }

  void write(const void* data, std::size_t count) override;
  void finish();

 private:
  std::uint8_t buffer_[inline_size];
  std::size_t buffered_ = 0;
  std::vector<std::uint8_t>& target_;
};

class in_stream_ifc {
 public:
  virtual ~in_stream_ifc() = default;
  // std::runtime_error "qel::serialization::in_blob_stream_base::get_impl: Missing data" when
  // fewer than `count` bytes are left.
  virtual void read(void* destination, std::size_t count) = 0;
  // Bytes not yet read; 0 at or past the end.
  virtual std::size_t remaining() const = 0;
  // The size of the whole input blob.
  virtual std::size_t size() const = 0;
};

class in_blob_stream_base : public in_stream_ifc {
 public:
  void read(void* destination, std::size_t count) override { get_impl(destination, count); }
  std::size_t remaining() const override { return position_ < input_.size() ? input_.size() - position_ : 0; }
  std::size_t size() const override { return input_.size(); }

 protected:
  explicit in_blob_stream_base(const std::vector<std::uint8_t>& input) : input_(input) {}
  void get_impl(void* destination, std::size_t count);

 private:
  std::size_t position_ = 0;
  const std::vector<std::uint8_t>& input_;  // not owned
};

// The reader's "Missing data" failure (std::runtime_error), for a reader that sees before reading
// that the bytes left cannot hold what a count announces.
[[noreturn]] void throw_missing_data();

// Reads a data object's bytes from the start.
class in_blob_ref_stream final : public in_blob_stream_base {
 public:
  explicit in_blob_ref_stream(const std::vector<std::uint8_t>& input) : in_blob_stream_base(input) {}
};

}  // namespace qel::serialization
