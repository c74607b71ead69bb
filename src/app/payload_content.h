// The bytes of one payload file: a file on disk (`PayloadFile`) or a text made in memory
// (`PayloadString`), read as a stream (packing) or as one block of bytes (content search).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "root/file_mapping.h"
#include "root/files.h"

namespace qel::bugreport {

// One readable byte stream: an in-memory stream (texts, the tar pipe) or a file stream (files on
// disk); readers take the first that is present.
class ReadStreamAdaptor {
 public:
  ReadStreamAdaptor(std::unique_ptr<std::istream> memory, std::unique_ptr<std::istream> file)
      : memory_(std::move(memory)), file_(std::move(file)) {}

  // The first present stream; neither: qel::exceptions::fatal 0x10DD "All streams are empty".
  std::istream& Stream();

 private:
  std::unique_ptr<std::istream> memory_;
  std::unique_ptr<std::istream> file_;
};

// Contiguous read-only bytes of a content: an owned buffer (texts) or a read-only mapping of the
// whole file (files on disk).
class RawDataAdaptor {
 public:
  explicit RawDataAdaptor(std::vector<std::uint8_t> bytes);
  // Maps the whole open file read-only and keeps the handle; errors of qel::files::FileMapping
  // ("Unable to create file mapping!", "Unable to retrieve size of unmapped view!", ...).
  explicit RawDataAdaptor(files::handle_holder file);
  RawDataAdaptor(const RawDataAdaptor&) = delete;
  RawDataAdaptor& operator=(const RawDataAdaptor&) = delete;

  // The first byte (null for no bytes) and the byte count.
  const std::uint8_t* Data() const { return data_; }
  std::uint64_t Size() const { return size_; }

 private:
  std::vector<std::uint8_t> buffer_;
  files::handle_holder file_;
  files::FileMapping mapping_;  // after the handle: unmapped before the file is closed
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// Shared between the payload and the packing thread and destroyed through its shared owner
// only, which knows the concrete class: the base has no virtual destructor.
class PayloadContent {
 public:
  std::uint32_t kind = 0;  // chosen by the creator: 1 dump file, 3 queued-submit file, ...
  std::wstring name;       // the full path for a file, a chosen file name for a text
  std::int64_t size = -1;  // bytes; -1 when the stream cannot tell
  std::int64_t time = 0;   // 100-ns ticks since 1970

  // Created on first use and shared by later calls.
  virtual std::shared_ptr<ReadStreamAdaptor> GetStream() = 0;
  virtual std::shared_ptr<RawDataAdaptor> GetRawData() = 0;

 protected:
  PayloadContent(std::uint32_t content_kind, std::wstring content_name)
      : kind(content_kind), name(std::move(content_name)) {}
  PayloadContent(const PayloadContent&) = default;
  PayloadContent& operator=(const PayloadContent&) = default;
  ~PayloadContent() = default;
};

// The facts of an open file the upload compares: its size, last write (100-ns ticks since 1970)
// and identity (volume and file index).
struct FileFacts {
  std::int64_t size = -1;
  std::int64_t lastWrite = 0;
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// What the reading of a file saw, taken from the descriptor it read: when the file was opened,
// and when its last byte had been read.
struct FileReading {
  bool opened = false;
  bool ended = false;
  FileFacts atOpen;
  FileFacts atEnd;
};

// A file on disk. Its size is taken now (the error of qel::files::get_file_size propagates), its
// time is the last-write time cut to whole seconds.
class PayloadFile final : public PayloadContent {
 public:
  PayloadFile(std::uint32_t content_kind, const std::wstring& path);

  // The last-write time taken with the size, whole: 100-ns ticks since 1970.
  std::int64_t ListedWriteTime() const { return listed_write_; }
  // Whether the bytes last read through GetStream may not be what the file holds: it was not
  // read to its end, its size or last write at the end of the reading is not what it was when
  // the reading opened it, its name now names another file (or none) or one whose size or last
  // write is not what it was at that last byte, or a process holds it open for writing now.
  bool ChangedWhileRead() const;
  // What the last reading saw.
  FileReading LastReading() const { return *reading_; }

  // A binary, sequential, read-only stream over the file opened for reading with read, write
  // and delete sharing; error "CreateFile failed" with the Windows code. A link is not followed
  // and anything but a plain file (as the open handle shows it) is 5, as for the mapping below. A read error of the
  // file sets the stream's badbit. The file closes with the stream ("Failed to close file." is
  // logged when that fails). Later calls share the stream only while somebody holds it: the
  // content keeps no stream of its own, so a payload of thousands of files does not hold them
  // all open once they are packed; a call after the last holder is gone opens the file anew.
  std::shared_ptr<ReadStreamAdaptor> GetStream() override;
  // The whole file mapped read-only (read-data access, read and delete sharing); error
  // "Unable to open file '{}'!" with the Windows code.
  std::shared_ptr<RawDataAdaptor> GetRawData() override;

 private:
  std::weak_ptr<ReadStreamAdaptor> stream_;
  std::shared_ptr<RawDataAdaptor> raw_data_;
  std::int64_t listed_write_ = 0;
  // Filled by the stream's reader; read once the reading is over.
  std::shared_ptr<FileReading> reading_ = std::make_shared<FileReading>();
};

// A text made in memory, owned as a readable stream. No stream: qel::exceptions::fatal 0xA0
// "No contents provided". Its size is the stream's length (-1 when it cannot seek), its time
// the time it was made.
class PayloadString final : public PayloadContent {
 public:
  PayloadString(std::uint32_t content_kind, std::wstring content_name, std::unique_ptr<std::istream> contents);

  std::shared_ptr<ReadStreamAdaptor> GetStream() override { return stream_; }
  // The whole stream from its start, copied once; the stream's position is kept.
  std::shared_ptr<RawDataAdaptor> GetRawData() override;

 private:
  std::shared_ptr<ReadStreamAdaptor> stream_;
  std::shared_ptr<RawDataAdaptor> raw_data_;
};

}  // namespace qel::bugreport
