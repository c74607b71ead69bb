// Whole-file writes and reads, and opening with a bounded wait for other writers.
#include <algorithm>
#include <thread>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/file_errors.h"
#include "root/files.h"
#include "root/format.h"
#include "root/paths.h"
#include "root/text.h"

namespace qel::files {
namespace p = qel::platform;
using detail::throw_last_error;

namespace {

// WriteFile takes a 32-bit count, and write_all casts to it: 0x100000001 bytes would be asked for
// as 1. The public writers below compare their size with this limit before they reach the cast.
inline constexpr std::uint64_t kLargestWrite = 0xFFFFFFFFull;

// One WriteFile of all bytes. Mended: a write that reports success with fewer bytes than asked
// fails with the write's error, so a full disk never leaves a truncated file behind a success.
void write_all(p::HANDLE file, const void* data, std::size_t size, const char* operation = "set_file_content") {
  p::DWORD written = 0;
  const bool ok = p::WriteFile(file, data, static_cast<p::DWORD>(size), &written, nullptr);
  if (ok && written == size) return;
  // A short write that reported success can leave the last error at ERROR_SUCCESS, and the
  // exception would then carry the code of a success. An error already set by the write is kept.
  if (ok && p::GetLastError() == p::ERROR_SUCCESS) p::SetLastError(p::ERROR_WRITE_FAULT);
  throw_last_error(operation);
}

}  // namespace

// The size is checked before anything is touched, so oversized content leaves an existing file as
// it was. From the open onwards the old content is gone, because CREATE_ALWAYS empties the file;
// try_replace_file_content goes through a new file and a rename instead. While the handle is open
// others may read or delete the file, but not write it.
void set_file_content(const std::wstring& path, const void* data, std::size_t size) {
  if (size > kLargestWrite) throw exceptions::error("set_file_content content is too large");
  create_directories(get_parent_directory(path));  // a missing folder shows in the open
  handle_holder file(p::CreateFileW(path.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE, nullptr,
                                    p::CREATE_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_last_error("set_file_content '{}'", path);
  write_all(file.get(), data, size);
}

// Rewrites a file the caller has open and leaves the handle open. The handle needs write access
// and its position moves: to 0 first, then to the end of the new content.
void set_file_content(p::HANDLE file, const std::vector<std::uint8_t>& content) {
  if (content.size() > kLargestWrite) throw exceptions::error("set_file_content content is too large");
  p::LARGE_INTEGER start{};
  if (!p::SetFilePointerEx(file, start, nullptr, p::FILE_BEGIN)) throw_last_error("set_file_content");
  write_all(file, content.data(), content.size());
  // The end of file is set at the current position, so this has to follow the write. A file of 100
  // bytes that receives 30 ends at 30; without this call the old bytes 30 to 99 would stay. Empty
  // content cuts the file to nothing.
  if (!p::SetEndOfFile(file)) throw_last_error("set_file_content");
}

// Returns false just when no new file could be created beside the target, and leaves the reason in
// the last error, so a caller can choose another way to write. A failure in a later step throws.
bool try_replace_file_content(const std::wstring& path, const void* data, std::size_t size) {
  if (size > kLargestWrite) throw exceptions::error("replace_file_content content is too large");
  // Stays at none if the replacement fails without naming a step; the switch treats that like a
  // failed creation.
  p::replace_step failed = p::replace_step::none;
  if (p::replace_file_atomically(path.c_str(), data, size, &failed)) return true;
  // The throwing cases leave the function, so they need no break and do not run into the next one.
  switch (failed) {
    case p::replace_step::none:
    case p::replace_step::create:
      return false;
    case p::replace_step::write:
      throw_last_error("replace_file_content: write");
    case p::replace_step::flush:
      throw_last_error("replace_file_content: cannot flush the new file beside '{}'", path);
    case p::replace_step::close:
      throw_last_error("replace_file_content: cannot close the new file beside '{}'", path);
    case p::replace_step::rename:
      throw_last_error("replace_file_content: cannot rename over '{}'", path);
  }
  return false;
}

// The error text is built from the last error that the failed attempt left behind, so no other
// platform call may come between the two.
void replace_file_content(const std::wstring& path, const void* data, std::size_t size) {
  if (!try_replace_file_content(path, data, size))
    throw_last_error("replace_file_content: cannot create a new file beside '{}'", path);
}

namespace detail {

// Binds the overload that takes its clock and its sleep as functions to the real steady clock and
// the real thread sleep.
void wait_until(std::chrono::steady_clock::time_point deadline) {
  wait_until(
      deadline, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration step) { std::this_thread::sleep_for(step); });
}

}  // namespace detail
}  // namespace qel::files

namespace qel::settings_accessor::detail {
namespace p = qel::platform;
using qel::files::detail::throw_last_error;

namespace {

// `start` plus the time-out, saturated at the clock's last point: the time-out may be any
// 64-bit count of milliseconds, which nanoseconds cannot all hold.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::int64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  // The room is measured in milliseconds so that the time-out need not be converted to the clock's
  // finer unit before it is known to fit. The cast rounds down: with 1000.7 ms left the room is
  // 1000, a time-out of 999 is added, and 1000 already gives the last point.
  const std::chrono::milliseconds room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
  if (timeout_ms >= room.count()) return clock::time_point::max();
  // A negative time-out counts as 0, which puts the deadline at the start.
  return start + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
}

}  // namespace

// Runs the loop of the overload below on the real clock. A delay becomes a point in time for
// wait_until, counted from the moment the wait begins.
qel::files::handle_holder open_file(const std::wstring& path, std::uint32_t access, std::uint32_t disposition,
                                    std::int64_t timeout_ms, std::uint32_t flags) {
  using clock = std::chrono::steady_clock;
  return open_file(
      path, access, disposition, timeout_ms, [] { return clock::now(); },
      [](clock::duration delay) { qel::files::detail::wait_until(clock::now() + delay); }, flags);
}

// Tries at least once, whatever the time-out, and repeats after a sharing violation only. The
// deadline is tested after a failed try and before the wait, so the last try can come later than
// the deadline. With a time-out of 10 ms and instant calls the tries fall at 0, 1, 3, 7 and 15 ms,
// and the one at 15 throws.
qel::files::handle_holder open_file(const std::wstring& path, std::uint32_t access, std::uint32_t disposition,
                                    std::int64_t timeout_ms, const steady_now& now, const steady_wait& wait,
                                    std::uint32_t flags) {
  const auto deadline = deadline_after(now(), timeout_ms);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    qel::files::handle_holder file(p::CreateFileW(path.c_str(), access,
                                                  p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE,
                                                  nullptr, disposition, p::FILE_FLAG_SEQUENTIAL_SCAN | flags, nullptr));
    if (file.valid()) return file;
    // Read at once, before now() or another call can change it.
    const p::DWORD error = p::GetLastError();
    if (error != p::ERROR_SHARING_VIOLATION || now() > deadline)
      throw exceptions::error(static_cast<std::int32_t>(error), "couldn't open file");
    wait(delay);
    // The waits grow as 1, 2, 4, 8, 16, 32, 64 and then stay at 100 ms, so a long wait does not
    // become a busy loop and a released file is still noticed soon.
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

// The size is asked once and fixes the buffer, so bytes appended later are not read. An empty file
// skips the loop and gives an empty vector.
std::vector<std::uint8_t> get_file_content(p::HANDLE file) {
  p::LARGE_INTEGER size{};
  if (!p::GetFileSizeEx(file, &size)) throw_last_error("get_file_content: GetFileSizeEx");
  // The limit keeps the remaining count within the 32 bits that ReadFile takes, so the cast in the
  // loop loses nothing.
  if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > 0xFFFFFFFFull)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_FILE_TOO_LARGE), "get_file_content");
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size.QuadPart));
  // Mended: reads in a loop from offset 0 (one Linux read returns at most about 2 GiB, and a
  // file that shrank ends the loop early); the file position is not used.
  std::size_t done = 0;
  while (done < content.size()) {
    p::OVERLAPPED at{};
    at.Offset = static_cast<p::DWORD>(done);
    at.OffsetHigh = static_cast<p::DWORD>(static_cast<std::uint64_t>(done) >> 32);
    p::DWORD got = 0;
    if (!p::ReadFile(file, content.data() + done, static_cast<p::DWORD>(content.size() - done), &got, &at))
      throw_last_error("get_file_content: ReadFile");
    if (got == 0) break;
    done += got;
  }
  // Cuts off the zero bytes that were never filled when the file became shorter during the read.
  content.resize(done);
  return content;
}

}  // namespace qel::settings_accessor::detail
