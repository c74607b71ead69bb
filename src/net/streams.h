// The byte streams that carry HTTP bodies: a request body is read from an IInputStream, a
// response body is written to an IOutputStream. One request uses a stream at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::net {

// The source of a request body. Streams are held by shared pointers.
class IInputStream {
 public:
  // Size() of a stream whose total cannot be told in advance; also Seek()'s "cannot seek".
  static constexpr std::uint64_t unknown = ~std::uint64_t{0};

  virtual ~IInputStream() = default;
  // The number of bytes the stream delivers from its start, or `unknown`. A stream with a known
  // size delivers exactly that many bytes; one with an unknown size is sent chunked.
  virtual std::uint64_t Size() = 0;
  // Copies at most `capacity` bytes into `buffer`; 0 means the end. May return fewer bytes than
  // asked before the end and may throw any qel::exceptions error, which ends the request.
  virtual std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity) = 0;
  // Origin 0 counts from the start, 1 from the current position, 2 from the end; the offset is
  // added modulo 2^64. This base cannot seek: it changes nothing and returns `unknown`.
  virtual std::uint64_t Seek(std::uint64_t offset, std::uint32_t origin);
};

// The sink of a response body.
class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // A hint of how many bytes will follow (the response's Content-Length as announced, which a
  // server may exaggerate); the base ignores it. A sink may throw to refuse the body, which ends
  // the request; so may Write.
  virtual void Reserve(std::uint64_t count);
  virtual void Write(const std::uint8_t* bytes, std::uint64_t count) = 0;
  // The number of bytes held.
  virtual std::uint64_t Size() = 0;
};

// An input stream over a byte vector that it owns.
class SimpleBufInputStream : public IInputStream {
 public:
  explicit SimpleBufInputStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The vector's length, whatever the position.
  std::uint64_t Size() override;
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity) override;
  // A target beyond the end throws "Invalid seek" after moving to the end; an origin other than
  // 0, 1 or 2 throws without moving. A target equal to the size is valid.
  std::uint64_t Seek(std::uint64_t offset, std::uint32_t origin) override;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace qel::net
