// PROVISIONAL: the part of the payload model that the packer reads (a payload's files, their
// contents and streams, archive names). The payload model proper replaces this header when it
// lands; the packer uses nothing of it but what is declared here.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace qel::bugreport {

// One readable byte stream of a content: the first (an in-memory or pipe stream) or the second
// (a file stream); readers take the first that is present.
class ReadStreamAdaptor {
 public:
  ReadStreamAdaptor(std::unique_ptr<std::istream> first, std::unique_ptr<std::istream> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  // The first present stream; neither: qel::exceptions::fatal 4317 "All streams are empty".
  std::istream& Stream();

 private:
  std::unique_ptr<std::istream> first_;
  std::unique_ptr<std::istream> second_;
};

// The bytes of one payload file: a file on disk or a text made in memory. Shared between the
// payload and the packing thread; destroyed through its shared owner only.
class PayloadContent {
 public:
  std::uint32_t kind = 0;
  std::wstring name;       // the full path for a file, a chosen file name for a text
  std::int64_t size = -1;  // -1 when unknown
  std::int64_t time = 0;   // 100-ns ticks since 1970

  virtual std::shared_ptr<ReadStreamAdaptor> GetStream() = 0;

 protected:
  ~PayloadContent() = default;
};

// One file of a payload.
struct FileInfo {
  std::shared_ptr<PayloadContent> content;
  std::wstring name;  // the name in a multi-file body; empty: from the content's name
  bool deleteAfterSubmit = false;
};

// The name of a file inside a multi-file body: the last folder of the path and its file name
// joined by '\' (the service's form), or the file name alone when the path has no folder.
std::wstring GetArchiveName(const std::wstring& path);

}  // namespace qel::bugreport
