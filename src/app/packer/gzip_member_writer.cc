/*
 * Builds one gzip member in a file object: a header, a raw deflate stream and a trailer with
 * checksum and length. Compressed bytes gather in a 16 KiB buffer that goes to the file when it is
 * full or when the stream is finished, while header and trailer go to the file directly. The order
 * therefore matters: GzOpen, any number of writes, then GzFinishAndClose, which flushes the buffer
 * before it adds the trailer. All bytes pass through write_file, so a short write is noticed in
 * any part of the member.
 */
#include "app/packer/gzip_member_writer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "root/hashes/crc32.h"

namespace qel::root {
namespace {

constexpr std::uint32_t error_write_fault = 29;
constexpr int io_failure = -1;

// Bytes that may still be stored, counted over all writers of the process; negative means no
// limit.
std::atomic<std::int64_t> g_write_limit{-1};

// One write into the file; false when it failed or stored fewer bytes (then status 29).
bool write_file(GzFile* file, const void* data, std::uint64_t len) {
  // With a limit of 40, a 10-byte header is stored whole and leaves 30. A following write of 100
  // bytes is cut to 30, leaves 0, sets the status and returns false.
  std::uint64_t count = len;
  if (const std::int64_t limit = g_write_limit.load(); limit >= 0) {
    count = std::min<std::uint64_t>(len, static_cast<std::uint64_t>(limit));
    g_write_limit = limit - static_cast<std::int64_t>(count);
  }
  const std::uint64_t asked = count;
  if (!file->Write(data, count)) return false;
  if (count != len || asked != len) {
    file->status = error_write_fault;
    return false;
  }
  return true;
}

// Moves `len` bytes of outbuf to the file and gives the writer a whole empty buffer again.
bool flush_outbuf(GzStream* gz, std::uint64_t len) {
  if (!write_file(gz->file, gz->outbuf.get(), len)) {
    gz->z_err = io_failure;
    return false;
  }
  gz->stream.next_out = gz->outbuf.get();
  gz->stream.avail_out = GzStream::buffer_size;
  return true;
}

int run_deflate(GzStream* gz, int flush) {
  // uLong has 32 bits on some platforms, so zlib's totals can wrap. The unsigned difference stays
  // right across a wrap (0x10 - 0xFFFFFFF0 is 32), which lets the 64-bit counters go on past 4
  // GiB.
  const uLong in_before = gz->stream.total_in;
  const uLong out_before = gz->stream.total_out;
  const int status = deflate(&gz->stream, flush);
  gz->in += gz->stream.total_in - in_before;
  gz->out += gz->stream.total_out - out_before;
  return status;
}

void write_header(GzStream* gz, const char* name) {
  const bool has_name = *name != '\0';
  const Bytef header[10] = {0x1F, 0x8B, 0x08, static_cast<Bytef>(has_name ? 0x08 : 0x00), 0, 0, 0, 0, 0, 0x0A};
  // A failure is not returned; the caller of GzOpen has to look at the file's status.
  if (!write_file(gz->file, header, sizeof header) || !has_name) return;
  write_file(gz->file, name, std::strlen(name) + 1);
}

}  // namespace

GzStream* GzOpen(GzFile* file, const char* name) {
  if (name == nullptr) return nullptr;
  auto gz = std::make_unique<GzStream>();
  gz->file = file;
  // Negative window bits ask for raw deflate without zlib's own framing, because the gzip framing
  // is written by this code.
  if (deflateInit2(&gz->stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  gz->outbuf.reset(new (std::nothrow) Bytef[GzStream::buffer_size]);
  if (!gz->outbuf) {
    // GzStream has no destructor that frees zlib's internal state, so it must be released before
    // the handle is dropped.
    deflateEnd(&gz->stream);
    return nullptr;
  }
  gz->stream.next_out = gz->outbuf.get();
  gz->stream.avail_out = GzStream::buffer_size;
  write_header(gz.get(), name);
  return gz.release();
}

int GzWrite(GzStream* gz, const void* data, std::uint32_t len, std::uint32_t* consumed) {
  if (gz == nullptr || gz->mode != 'w') return Z_STREAM_ERROR;
  gz->stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  gz->stream.avail_in = len;
  while (gz->stream.avail_in != 0) {
    if (gz->stream.avail_out == 0 && !flush_outbuf(gz, GzStream::buffer_size)) break;
    gz->z_err = run_deflate(gz, Z_NO_FLUSH);
    if (gz->z_err != Z_OK) break;
  }
  gz->crc = root::crc32(gz->crc, data, len);  // the processor-specific CRC-32, not zlib's
  const std::uint32_t taken = len - gz->stream.avail_in;
  if (consumed != nullptr) *consumed = taken;
  // A full piece of 2^31 bytes is one more than an int can hold and is returned as 2147483647; the
  // exact count goes out through consumed.
  return taken > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(taken);
}

int GzWriteAll(GzStream* gz, const void* data, std::uint64_t len) {
  // GzWrite takes a 32-bit length. 5 GiB is split into 2^31, 2^31 and 2^30 bytes, and the result
  // is then 1073741824, that of the last piece.
  constexpr std::uint64_t piece = std::uint64_t{1} << 31;
  const auto* bytes = static_cast<const Bytef*>(data);
  if (len == 0) return GzWrite(gz, bytes, 0);
  int result = 0;
  for (std::uint64_t done = 0; done < len; done += piece) {
    result = GzWrite(gz, bytes + done, static_cast<std::uint32_t>(std::min(piece, len - done)));
  }
  return result;
}

int GzFinish(GzStream* gz) {
  if (gz == nullptr || gz->mode != 'w') return Z_STREAM_ERROR;
  // Input left over from a write that broke off is dropped: next_in points into the caller's
  // buffer, which may be gone by now.
  gz->stream.avail_in = 0;
  bool done = false;
  // A pass first stores what the buffer holds and then lets deflate fill it again. Once deflate
  // has ended or left room in the buffer, done is set, and one more pass stores the last bytes
  // before the loop ends.
  for (;;) {
    const std::uint32_t len = GzStream::buffer_size - gz->stream.avail_out;
    if (len != 0 && !flush_outbuf(gz, len)) return io_failure;
    if (done) break;
    gz->z_err = run_deflate(gz, Z_FINISH);
    // Nothing left to write out and nothing produced: deflate had already ended.
    if (len == 0 && gz->z_err == Z_BUF_ERROR) gz->z_err = Z_OK;
    done = gz->stream.avail_out != 0 || gz->z_err == Z_STREAM_END;
    if (gz->z_err != Z_OK && gz->z_err != Z_STREAM_END) break;
  }
  return gz->z_err == Z_STREAM_END ? Z_OK : gz->z_err;
}

bool GzPutLong(GzFile* file, std::uint32_t value) {
  bool stored = true;
  // 30000 is 0x7530 and is stored as 30 75 00 00. After a failed byte the remaining ones are still
  // tried, but the result stays false.
  for (int i = 0; i < 4; ++i, value >>= 8) {
    const Bytef byte = static_cast<Bytef>(value & 0xFF);
    stored = write_file(file, &byte, 1) && stored;
  }
  return stored;
}

int GzClose(GzStream* gz) {
  if (gz == nullptr) return Z_STREAM_ERROR;
  // zlib reports Z_DATA_ERROR here for a stream dropped in the middle of its data, so an
  // unfinished writer does not close with 0 even when z_err is good.
  const int ended = deflateEnd(&gz->stream);
  const int result = gz->z_err < 0 ? gz->z_err : ended;
  delete gz;
  return result;
}

bool GzFinishAndClose(GzStream* gz) {
  if (gz == nullptr) return false;
  bool complete = false;
  if (gz->mode == 'w' && GzFinish(gz) == Z_OK) {
    const bool crc_stored = GzPutLong(gz->file, gz->crc);
    // The length field has 32 bits and holds the input size modulo 2^32: 5 GiB is stored as
    // 1073741824.
    complete = GzPutLong(gz->file, static_cast<std::uint32_t>(gz->in)) && crc_stored;
  }
  return GzClose(gz) == Z_OK && complete;
}

#if QEL_TEST_HOOKS
namespace testing {

void limit_file_writes(std::int64_t bytes) { g_write_limit = bytes; }

}  // namespace testing
#endif  // QEL_TEST_HOOKS
}  // namespace qel::root
