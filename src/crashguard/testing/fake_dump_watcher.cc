#include "crashguard/testing/fake_dump_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/rpcdce.h"

namespace qel::crashguard::testing {
namespace {

constexpr std::size_t kHeaderBytes = 28;  // id 16, versions 4, procedure 4, argument count 4

bool ReadExactly(int fd, char* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read = ::read(fd, buffer + got, count - got);
    if (read <= 0) return false;
    got += static_cast<std::size_t>(read);
  }
  return true;
}

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

FakeDumpWatcher::FakeDumpWatcher(const std::wstring& endpoint) : path_(platform::LocalRpcEndpointPath(endpoint)) {
  if (path_.empty()) throw std::invalid_argument("not an endpoint");
  const std::filesystem::path where(path_);
  std::filesystem::create_directories(where.parent_path());
  ::chmod(where.parent_path().c_str(), 0700);
  const int folder = ::open(where.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ::unlinkat(folder, where.filename().c_str(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string short_path = "/proc/self/fd/" + std::to_string(folder) + "/" + where.filename().string();
  std::strncpy(address.sun_path, short_path.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool listening = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(listener_, 8) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
  ::close(folder);
  if (!listening) throw std::runtime_error("cannot listen at " + path_);
  thread_ = std::thread([this] { Serve(); });
}

FakeDumpWatcher::~FakeDumpWatcher() {
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(stop_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeDumpWatcher::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void FakeDumpWatcher::Serve() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection);
    ::close(connection);
  }
}

void FakeDumpWatcher::Answer(int connection) {
  std::string request(kHeaderBytes, '\0');
  if (!ReadExactly(connection, request.data(), kHeaderBytes)) return;
  const std::uint32_t argument_bytes = U32At(request, kHeaderBytes - 4);
  if (argument_bytes > 65536) return;
  request.resize(kHeaderBytes + argument_bytes);
  if (!ReadExactly(connection, request.data() + kHeaderBytes, argument_bytes)) return;
  {
    std::lock_guard guard(lock_);
    requests_.push_back(request);
  }
  if (hang_up_.load()) return;
  const std::uint32_t status = answer_.load();
  const char answer[4] = {static_cast<char>(status), static_cast<char>(status >> 8), static_cast<char>(status >> 16),
                          static_cast<char>(status >> 24)};
  [[maybe_unused]] auto written = ::write(connection, answer, sizeof answer);
}

}  // namespace qel::crashguard::testing
