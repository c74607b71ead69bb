// The gzip writer: one gzip member (RFC 1952) around a raw deflate stream of zlib, written into
// a file object. C style: a handle in, a status out. Only writing is built; the read mode (a
// null name) is never used by this system.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "qel_test_hooks.h"
#include "root/legacy/generic_file.h"

namespace qel::root {

using GzFile = CGenericFile;

struct GzStream {
  static constexpr std::uint32_t buffer_size = 16384;

  z_stream stream{};
  int z_err = Z_OK;        // 0 good, -1 an I/O failure of the file, else the last zlib status
  GzFile* file = nullptr;  // not owned
  std::unique_ptr<Bytef[]> outbuf;
  std::uint32_t crc = 0;  // of every uncompressed byte handed to GzWrite
  char mode = 'w';
  std::uint64_t in = 0;   // uncompressed bytes consumed by deflate
  std::uint64_t out = 0;  // compressed bytes produced by deflate
};

// A writer at level 6 with a 32 KiB window whose header (and, when not empty, the name with its
// zero byte) is written to `file`; null when zlib or memory could not be set up, or for a null
// name (reading is not built). A header write that stores too little sets the file's status
// (29 for a short write) and still returns the writer.
GzStream* GzOpen(GzFile* file, const char* name);

// Deflates `len` bytes; returns the input consumed (2,147,483,647 when that does not fit an int),
// also through `consumed`; -2 for a null handle or one not in write mode. A failed or short write
// of the file sets z_err to -1.
int GzWrite(GzStream* gz, const void* data, std::uint32_t len, std::uint32_t* consumed = nullptr);
// GzWrite over pieces of at most 2^31 bytes; the result of the last piece.
int GzWriteAll(GzStream* gz, const void* data, std::uint64_t len);
// Completes the deflate stream and writes it out: 0, else the failing status (-2 bad handle).
int GzFinish(GzStream* gz);
// The four bytes of `value`, least significant first, each in a write of its own; false when one
// was not stored (status 29 for a short write).
bool GzPutLong(GzFile* file, std::uint32_t value);
// Ends deflate and frees the writer: z_err when negative, else the result of ending deflate.
int GzClose(GzStream* gz);

// Finishes the member (GzFinish, then the trailer of CRC-32 and length when that gave 0) and
// closes the writer; true when all of it was written and closing reported no error.
bool GzFinishAndClose(GzStream* gz);

// The owner of a writer: dropping it finishes the member.
struct GzCloser {
  void operator()(GzStream* gz) const { GzFinishAndClose(gz); }
};
using GzHandle = std::unique_ptr<GzStream, GzCloser>;

#if QEL_TEST_HOOKS
namespace testing {
// Test hook: after `bytes` more bytes, every write of the gzip writer into its file is cut
// short, as a full device would; a negative value lifts the limit.
void limit_file_writes(std::int64_t bytes);
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::root
