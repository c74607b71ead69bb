// The service's answer to the metadata request from any bytes, the whole way the client takes
// it: the HTTP response reader (status line, headers, interim answers, bodies framed by
// Content-Length, chunks or the connection's end), the bounded answer sink, ReadMetadataAnswer
// and, for a "send", the upload path and server address. Nothing crashes, and the sink never
// holds more than its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "platform/net/http_wire.h"
#include "rw/buffer_stealer.h"
#include "rw/submit_messages.h"

namespace {

constexpr std::size_t kAnswerBound = 4096;

// The bytes as the server's side of a connection, handed out in pieces of a fixed size.
class ReplayChannel : public qel::platform::net::channel {
 public:
  ReplayChannel(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  bool write_all(const std::uint8_t*, std::size_t) override { return true; }
  long read_some(std::uint8_t* buffer, std::size_t capacity) override {
    const std::size_t count = std::min({capacity, piece_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, count, buffer);
    position_ += count;
    return static_cast<long>(count);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

// The body as the message handler collects it: the announced length first, then the bytes.
bool ReadBody(qel::platform::net::response_reader& reader, qel::rw::BufferStealer& sink) {
  if (const std::string* length = reader.header("Content-Length")) {
    const std::uint64_t announced = std::strtoull(length->c_str(), nullptr, 0);
    if (announced != 0) sink.Reserve(announced);
  }
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const long got = reader.read(buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    sink.Write(buffer.data(), static_cast<std::uint64_t>(got));
    if (sink.Size() > kAnswerBound) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ReplayChannel channel(std::span(data + 1, size - 1), 1 + data[0] % 97);
  qel::platform::net::response_reader reader(channel);
  if (!reader.read_head(false)) return 0;
  qel::rw::BufferStealer sink(kAnswerBound);
  try {
    if (!ReadBody(reader, sink)) return 0;
    const std::vector<std::uint8_t> answer = sink.Steal();
    qel::rw::submit::Response response;
    qel::rw::ReadMetadataAnswer(answer, response);
    if (response.resolution == 3) {
      qel::rw::UploadPath(response);
      qel::rw::UploadServerAddress(response);
    }
  } catch (const std::exception&) {
    // a refused body, a bad server field, an answer naming no server: the request fails
  }
  return 0;
}
