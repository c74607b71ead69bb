// Writes tar archives (V7 headers, GNU long-name entries) to an output stream.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace qel::packers {

class basic_archiver {
 public:
  struct basic_file_info {
    std::wstring name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970
  };

  // `out` is not owned and may be null (then every write fails).
  explicit basic_archiver(std::ostream* out) : out_(out) {}
  basic_archiver(const basic_archiver&) = delete;
  basic_archiver& operator=(const basic_archiver&) = delete;

  // Writes the end of the archive.
  virtual void finish() = 0;
  // Writes one entry: its header and `info.size` bytes read from `in`.
  virtual void add_file(std::istream& in, const basic_file_info& info) = 0;
  virtual ~basic_archiver();

 protected:
  std::ostream* out_;
};

class tar_archiver : public basic_archiver {
 public:
  static constexpr std::size_t block_size = 512;
  static constexpr std::size_t copy_piece = 4096;
  // Longest name that fits the header's name field with its terminating zero byte.
  static constexpr std::size_t max_header_name = 99;
  // The largest size or time (seconds since 1970) that a header's 11 octal digits hold.
  static constexpr std::uint64_t largest_number = 077777777777;
  static bool fits_header(std::uint64_t value);

  using basic_archiver::basic_archiver;

  // One zero block.
  void finish() override;
  // A name longer than 99 UTF-8 bytes is preceded by a "././@LongLink" entry holding it. A size
  // or time the header cannot hold fails before anything is written. When
  // `in` ends early or fails before `info.size` bytes, the entry is still completed with zero
  // bytes, so that the archive stays well-formed, and then an error is thrown: code 38 for an
  // early end, the system's last error for a failed read.
  void add_file(std::istream& in, const basic_file_info& info) override;

 private:
  void add_entry(std::istream& in, const basic_file_info& info, char typeflag);
  void write_checked(const char* bytes, std::size_t count);
  void check_output();
  // Copies `size` bytes; returns how many `in` delivered.
  std::uint64_t copy_data(std::istream& in, std::uint64_t size);
  void write_zeros(std::uint64_t count);
};

}  // namespace qel::packers

namespace qel::bugreport {

class Tar : public packers::tar_archiver {
 public:
  using tar_archiver::tar_archiver;
  ~Tar() override;
};

}  // namespace qel::bugreport
