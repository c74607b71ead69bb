// The dump content filter's search (ContentContains: mapped views with seams) on one large
// file, beside memmem over one mapping of the whole file and `grep -a -F -c`, in the same run,
// with the needle absent and with the needle in the file's last bytes. The file is cached before
// the first measurement, so every contender reads it from memory.
// Usage: content_match_bench [MiB, default 2048]. Prints MB/s and the ratio to memmem
// (target: at least 0.8).
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/content_match.h"

namespace {

using Clock = std::chrono::steady_clock;

// Data bytes never reach 0xFF, so a needle holding 0xFF can only match where it was written.
constexpr char kAbsent[] = "\xFF" "absent-needle-1\xFF";
constexpr char kAtEnd[] = "\xFF" "needle-at-end-2\xFF";

std::string make_file(std::uint64_t mib) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel_content_match.XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  std::vector<char> block(4 << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : block) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state % 255);
  }
  const std::uint64_t total = mib << 20;
  for (std::uint64_t written = 0; written + block.size() <= total; written += block.size())
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  const std::string_view tail(kAtEnd, sizeof kAtEnd - 1);
  if (::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(total - tail.size())) !=
      static_cast<ssize_t>(tail.size()))
    std::abort();
  ::close(fd);
  return path;
}

double seconds_of(const std::function<bool()>& search, bool expected) {
  const auto start = Clock::now();
  const bool found = search();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (found != expected) {
    std::fprintf(stderr, "wrong answer: %d\n", found);
    std::exit(1);
  }
  return elapsed;
}

bool memmem_search(const std::string& path, std::string_view needle) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) std::abort();
  const bool found = ::memmem(view, static_cast<size_t>(st.st_size), needle.data(), needle.size()) != nullptr;
  ::munmap(view, static_cast<size_t>(st.st_size));
  return found;
}

bool grep_search(const std::string& path, std::string_view needle) {
  // The needle's bytes go through a file, so no shell quoting touches them.
  const std::string pattern_file = path + ".pattern";
  FILE* f = std::fopen(pattern_file.c_str(), "wb");
  std::fwrite(needle.data(), 1, needle.size(), f);
  std::fclose(f);
  const std::string command = "LC_ALL=C grep -a -F -c -f '" + pattern_file + "' '" + path + "' >/dev/null";
  const int status = std::system(command.c_str());
  ::unlink(pattern_file.c_str());
  return status == 0;
}

double best_of(int rounds, const std::function<bool()>& search, bool expected) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds_of(search, expected));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::string path = make_file(mib);
  const std::wstring wide(path.begin(), path.end());
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("file: %llu MiB\n%-8s %12s %12s %12s %16s\n", static_cast<unsigned long long>(mib), "needle",
              "ours MB/s", "memmem MB/s", "grep MB/s", "ratio to memmem");
  memmem_search(path, kAbsent);  // brings the file into the page cache
  for (const auto& [name, needle, expected] :
       {std::tuple{"absent", std::string_view(kAbsent, sizeof kAbsent - 1), false},
        std::tuple{"at end", std::string_view(kAtEnd, sizeof kAtEnd - 1), true}}) {
    const double ours = best_of(
        3, [&, needle = needle] { return qel::bugreport::ContentContains(wide, needle); }, expected);
    const double reference = best_of(
        3, [&, needle = needle] { return memmem_search(path, needle); }, expected);
    const double grep = best_of(
        3, [&, needle = needle] { return grep_search(path, needle); }, expected);
    std::printf("%-8s %12.1f %12.1f %12.1f %16.3f\n", name, mb / ours, mb / reference, mb / grep, reference / ours);
  }
  std::printf("target: ratio to memmem >= 0.8\n");
  ::unlink(path.c_str());
  return 0;
}
