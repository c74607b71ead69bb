// A payload body compressed on the fly: an input stream of the upload whose bytes are one gzip
// member of a source stream, produced piece by piece while the upload pulls them.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "app/packer/gzip_member_writer.h"
#include "root/legacy/generic_file.h"
#include "app/payload_content.h"
#include "net/streams.h"

namespace qel::bugreport::Packer {

class GZipInStream : public net::IInputStream {
 public:
  // The source is read in pieces of this size. Both sources are buffered streams, so small
  // pieces cost copies, not system calls: pack_bench shows no throughput difference to 16 KiB.
  static constexpr std::size_t read_piece = 256;

  // `name` goes into the gzip header (none when empty). Every byte that Read hands out is also
  // written to `debugCopy` when there is one. Throws qel::exceptions::error 1631 "GZip archive
  // initialization failed." when the writer or its header cannot be set up.
  GZipInStream(std::shared_ptr<ReadStreamAdaptor> source, const std::string& name,
               std::unique_ptr<std::ostream> debugCopy);
  GZipInStream(const GZipInStream&) = delete;
  GZipInStream& operator=(const GZipInStream&) = delete;
  ~GZipInStream() override;

  // Always `unknown`: the upload goes out chunked.
  std::uint64_t Size() override;
  // Fills the whole request but at the very end of the member; 0 once everything was handed out.
  // A member that could not be produced completely is never ended: the read throws
  // qel::exceptions::error 1631 "GZip compress operation failed." instead.
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t size) override;

 private:
  // Compresses source bytes until the memory file holds some output (or the member is finished).
  void Refill();
  void FinishMember();

  std::shared_ptr<ReadStreamAdaptor> source;
  std::unique_ptr<std::ostream> debugCopy;
  root::CGenericFile memFile;  // before gz: dropping the writer writes into it
  root::GzHandle gz;
  std::uint64_t produced = 0;  // bytes of the last refill, from offset 0
  bool broken = false;         // a compression step failed: the member can never end
};

// Opens a debug copy of an uploaded body for binary writing, truncating it; qel::exceptions::error
// 110 "Failed to open file '{}' for writing." when it cannot.
std::unique_ptr<std::ostream> OpenDebugCopy(const std::wstring& path);

}  // namespace qel::bugreport::Packer
