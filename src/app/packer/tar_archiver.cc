#include "app/packer/tar_archiver.h"

#include <array>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/text.h"

namespace qel::packers {
namespace {

using header_block = std::array<char, tar_archiver::block_size>;

constexpr std::int32_t error_stream_closed = 232;  // ERROR_NO_DATA
constexpr std::int32_t error_handle_eof = 38;      // ERROR_HANDLE_EOF

// `digits` octal digits with leading zeros, from the full 64-bit value.
void put_octal(char* field, std::size_t digits, std::uint64_t value) {
  for (std::size_t i = digits; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  if (value != 0) throw exceptions::error("File size overflows tar buffer");
}

header_block make_header(std::string_view name, std::uint64_t size, std::int64_t mtime, char typeflag) {
  header_block block{};
  name.copy(block.data(), tar_archiver::max_header_name);
  put_octal(&block[100], 6, 0644);
  block[106] = ' ';
  put_octal(&block[124], 11, size);
  put_octal(&block[136], 11, static_cast<std::uint64_t>(mtime));
  block[156] = typeflag;
  unsigned sum = 8 * ' ';  // the checksum field counts as spaces
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(block[i]);
  }
  put_octal(&block[148], 7, sum);
  return block;
}

}  // namespace

basic_archiver::~basic_archiver() = default;

bool tar_archiver::fits_header(std::uint64_t value) { return value <= largest_number; }

void tar_archiver::finish() {
  if (out_ == nullptr) return;
  write_zeros(block_size);
  check_output();
}

void tar_archiver::add_file(std::istream& in, const basic_file_info& info) { add_entry(in, info, '0'); }

void tar_archiver::add_entry(std::istream& in, const basic_file_info& info, char typeflag) {
  if (out_ == nullptr) throw exceptions::error("output stream not set");
  // The callers' names are UTF-8 whole (a file name that is not is escaped before it gets here).
  const std::string name = root::to_narrow(info.name);
  // Mended: the header is built before anything is written, so an entry whose size or time it
  // cannot hold leaves no trace; a long-name entry written first would name the next file.
  const header_block header = make_header(name, info.size, info.mtime, typeflag);
  if (name.size() > max_header_name) {
    std::istringstream long_name(name);
    add_entry(long_name, {L"././@LongLink", name.size(), 0}, 'L');
  }
  write_checked(header.data(), header.size());
  if (info.size == 0) return;

  const std::uint64_t delivered = copy_data(in, info.size);
  const bool failed = in.bad();
  // A short or failed input still gets a complete entry: the archive must stay readable.
  write_zeros(info.size - delivered);
  if (info.size % block_size != 0) write_zeros(block_size - info.size % block_size);
  check_output();
  if (failed) exceptions::throw_last_error();
  if (delivered < info.size) throw exceptions::error(error_handle_eof);
}

std::uint64_t tar_archiver::copy_data(std::istream& in, std::uint64_t size) {
  std::array<char, copy_piece> piece;
  std::uint64_t copied = 0;
  while (copied < size && in) {
    in.read(piece.data(), piece.size());
    const auto got = static_cast<std::uint64_t>(in.gcount());
    const std::uint64_t wanted = std::min(got, size - copied);
    out_->write(piece.data(), static_cast<std::streamsize>(wanted));
    copied += wanted;
    if (in.bad()) break;
  }
  check_output();
  return copied;
}

void tar_archiver::write_zeros(std::uint64_t count) {
  static constexpr std::array<char, copy_piece> zeros{};
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, zeros.size());
    out_->write(zeros.data(), static_cast<std::streamsize>(n));
    count -= n;
  }
}

void tar_archiver::write_checked(const char* bytes, std::size_t count) {
  out_->write(bytes, static_cast<std::streamsize>(count));
  check_output();
}

void tar_archiver::check_output() {
  if (out_->bad()) throw exceptions::error(error_stream_closed, "Output stream was already closed");
}

}  // namespace qel::packers

namespace qel::bugreport {

Tar::~Tar() = default;

}  // namespace qel::bugreport
