// The file of an ini store, open at its path and locked over its whole length (shared to read,
// exclusive to write), with the facts a refresh compares: its last-write time, identity and
// size. A link at the path is not followed: the store is refused with 1920 and a message that
// says so, and anything else that is no plain file (a folder, a FIFO, a device) with 5.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windef.h"
#include "root/files.h"

namespace qel::settings_accessor::detail {

struct file_identity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool known = false;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

// What a refresh compares: the file's last-write time (100-ns units since 1601), identity and size.
struct file_stamp {
  std::uint64_t write_time = 0;
  file_identity identity;
  std::uint64_t size = 0;
  friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

class locked_ini_file {
 public:
  // Opens the file (OPEN_ALWAYS to write, OPEN_EXISTING to read; sharing violations retried for
  // five seconds) and locks it; the path is checked to still name it once the lock was given, so
  // that a locker that waited while the file was replaced never works on the old one. Throws
  // exceptions::error: the open's code and "couldn't open file", the lock's with "couldn't obtain
  // shared file lock" or "... exclusive ...", 32 when the file was replaced under it 1000 times.
  locked_ini_file(const std::wstring& path, bool write);
  ~locked_ini_file();
  locked_ini_file(const locked_ini_file&) = delete;
  locked_ini_file& operator=(const locked_ini_file&) = delete;

  platform::HANDLE get() const { return file_.get(); }
  // Whether the open made the file (a write's open of a missing file), so that it is empty.
  bool created() const { return created_; }
  // The open file's facts; none (the last error set) when they cannot be read.
  std::optional<file_stamp> stamp() const;
  // Whether the path names another file than the one held (it was replaced or removed).
  bool replaced() const;
  // Lets the file go and opens and locks what the path names now, as the constructor does.
  void reopen();

  // What the path names now, a link itself rather than its target; unknown when nothing.
  static file_identity identity_at(const std::wstring& path);
  static std::optional<file_stamp> stamp_at(const std::wstring& path);

 private:
  void open_and_lock();
  void unlock();

  const std::wstring path_;
  const bool write_;
  bool created_ = false;
  files::handle_holder file_;
};

}  // namespace qel::settings_accessor::detail
