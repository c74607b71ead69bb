// Upload throughput of the HTTP client: a body of unknown size (sent chunked, as the packer's
// gzip stream is) over loopback TLS to the Python test server, beside
// `curl -T - -H 'Transfer-Encoding: chunked'` uploading the same number of bytes to the same
// server in the same run. Reports MiB/s of both, the ratio (target >= 0.9 of curl) and the
// client's peak resident memory above the process baseline (target < 20 MiB).
//
//   http_bench [bytes]      (default 1 GiB; QEL_BENCH_BYTES also sets it)
//
// The server discards the bodies (--discard-bodies), so both clients meet the same sink. Run on
// a quiet machine with a release build: a sanitizer build measures the sanitizer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "loopback_server.h"
#include "net/message_handler.h"

namespace {

using Clock = std::chrono::steady_clock;

// A body of `total` bytes of one repeating 64 KiB block: costs a copy per read, like any stream.
class BlockStream : public qel::net::IInputStream {
 public:
  explicit BlockStream(std::uint64_t total) : total_(total), block_(65536) {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  std::uint64_t Size() override { return unknown; }
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity) override {
    const std::uint64_t count = std::min<std::uint64_t>({capacity, block_.size(), total_ - position_});
    std::memcpy(buffer, block_.data(), count);
    position_ += count;
    return count;
  }

 private:
  std::uint64_t total_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> block_;
};

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  if (const char* env = std::getenv("QEL_BENCH_BYTES")) bytes = std::strtoull(env, nullptr, 0);
  if (argc > 1) bytes = std::strtoull(argv[1], nullptr, 0);

  char dir_template[] = "/tmp/http-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const auto certificates = qel::test::make_test_certificates(dir + "/certs", {"service.test"});
  ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
  qel::test::https_test_server server(certificates, dir + "/records", dir + "/script.json", false, true);
  if (!server.started()) {
    std::fprintf(stderr, "the test server did not start\n");
    return 1;
  }
  const std::string connect_to = "service.test:443:127.0.0.1:" + std::to_string(server.port());
  ::setenv("QEL_CONNECT_TO", connect_to.c_str(), 1);

  qel::net::WinHttpSyncMessageHandler handler;
  auto upload = [&](std::uint64_t count) {
    qel::net::HttpRequest request;
    request.url = qel::net::Url(L"https://service.test/V1/PD/bench");
    request.method = qel::net::HttpRequest::Post;
    request.body = std::make_shared<BlockStream>(count);
    qel::net::HttpResult result;
    handler.Send(result, request);
    return result.status;
  };
  upload(1 << 20);  // warm-up: libraries' one-time allocations are part of the baseline
  const long baseline_kib = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from here

  auto start = Clock::now();
  const auto status = upload(bytes);
  const double ours = seconds_since(start);
  const long peak_kib = status_kib("VmHWM:");

  const std::string command = "head -c " + std::to_string(bytes) +
                              " /dev/zero | curl -sS -o /dev/null -T - -H 'Transfer-Encoding: chunked' --cacert '" +
                              certificates.ca + "' --connect-to " + connect_to + " https://service.test/V1/PD/curl";
  start = Clock::now();
  const int curl_status = std::system(command.c_str());
  const double curl = seconds_since(start);

  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("upload of %.0f MiB, chunked, loopback TLS\n", mib);
  std::printf("  qel client: %8.1f MiB/s (status %u)\n", mib / ours, status);
  std::printf("  curl:       %8.1f MiB/s (exit %d)\n", mib / curl, curl_status);
  std::printf("  ratio:      %8.3f (target >= 0.9)\n", curl / ours);
  std::printf("  peak memory above baseline: %.1f MiB (target < 20)\n", static_cast<double>(peak_kib - baseline_kib) / 1024);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status == 200 && curl_status == 0 ? 0 : 1;
}
