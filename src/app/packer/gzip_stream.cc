/*
 * Turns a source stream into gzip bytes on demand, using a memory file as a window between the
 * writer and the upload. Read hands out what the window holds and calls Refill when it is used up;
 * Refill rewinds the window and compresses source bytes until there is new output. At the end of
 * the source the writer is finished and released, and a null gz then tells Read that nothing more
 * will come. The broken flag is checked first, so a failed stream cannot be taken for a finished
 * one.
 */
#include "app/packer/gzip_stream.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "root/exceptions.h"

namespace qel::bugreport::Packer {
namespace {

constexpr std::int32_t error_install_failure = 1631;  // ERROR_INSTALL_FAILURE
constexpr std::int32_t error_read_fault = 30;         // ERROR_READ_FAULT
constexpr std::int32_t error_open_failed = 110;       // ERROR_OPEN_FAILED

[[noreturn]] void throw_compress_failed() {
  throw exceptions::error(error_install_failure, "GZip compress operation failed.");
}

}  // namespace

GZipInStream::GZipInStream(std::shared_ptr<ReadStreamAdaptor> source, const std::string& name,
                           std::unique_ptr<std::ostream> debugCopy)
    : source(std::move(source)), debugCopy(std::move(debugCopy)) {
  if (memFile.OpenMemory() == 0) gz.reset(root::GzOpen(&memFile, name.c_str()));
  // A header that did not fit the memory file would make every later byte meaningless.
  if (!gz || memFile.status != 0) {
    throw exceptions::error(error_install_failure, "GZip archive initialization failed.");
  }
  // The header is the first window: with the name "f.bin" it is 10 + 6 = 16 bytes, handed out
  // before the source is touched.
  produced = memFile.position;
  memFile.Seek(0);
}

GZipInStream::~GZipInStream() = default;

std::uint64_t GZipInStream::Size() { return unknown; }

std::uint64_t GZipInStream::Read(std::uint8_t* buffer, std::uint64_t size) {
  if (broken) throw_compress_failed();
  std::uint64_t delivered = 0;
  for (;;) {
    // With 16 bytes produced, a request for 10 leaves 6. The next request for 10 takes those 6,
    // refills and takes 4 more, so it is not cut short at the edge of a window.
    const std::uint64_t available = produced - std::min(produced, memFile.position);
    if (available > 0) {
      std::uint64_t count = std::min(size, available);
      if (!memFile.Read(buffer, count)) throw exceptions::error(error_read_fault, "Reading chunk data failed");
      if (debugCopy) debugCopy->write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(count));
      delivered += count;
      buffer += count;
      size -= count;
      if (size == 0) return delivered;
    }
    if (!gz) return delivered;
    Refill();
  }
}

void GZipInStream::Refill() {
  broken = true;  // until this refill has stored everything it compressed
  std::istream& stream = source->Stream();
  // Overwriting from the start loses nothing, because Read refills only after the whole window was
  // handed out. It also keeps the memory file from growing with the upload.
  memFile.Seek(0);
  std::array<char, read_piece> piece;
  std::streamsize got = 0;
  // The writer passes data on only when its 16384-byte buffer is full, so many pieces may go in
  // before anything comes out. A source of 300 bytes is read as 256, 44 and 0, and the 0 finishes
  // the member.
  do {
    stream.read(piece.data(), piece.size());
    got = stream.gcount();
    if (got > 0) {
      // Any failure to store the compressed bytes ends the upload: a member with a hole in it
      // must never be handed out as complete.
      if (root::GzWriteAll(gz.get(), piece.data(), static_cast<std::uint64_t>(got)) < 1 || gz->z_err < 0) {
        throw_compress_failed();
      }
    } else if (stream.eof()) {
      FinishMember();
    } else {
      throw exceptions::error(error_read_fault, "Failed to read input stream to completion");
    }
    produced = memFile.position;
  } while (produced == 0 && got > 0);
  memFile.Seek(0);
  broken = false;
}

void GZipInStream::FinishMember() {
  // release() gives up ownership because the call frees the writer even when it fails. After a
  // failure gz is null too, but broken is still set and Read throws.
  if (!root::GzFinishAndClose(gz.release())) throw_compress_failed();
}

std::unique_ptr<std::ostream> OpenDebugCopy(const std::wstring& path) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends in text files.
  auto file = std::make_unique<std::ofstream>(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  if (!*file) throw exceptions::error(error_open_failed, "Failed to open file '{}' for writing.", path);
  return file;
}

}  // namespace qel::bugreport::Packer
