#include "app/payload_content.h"

#include <iterator>
#include <streambuf>

#include "app/submit_history.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/file_errors.h"

namespace qel::bugreport {
namespace {
namespace p = qel::platform;

constexpr std::int64_t ticks_per_second = 10'000'000;

// The facts of an open file; none (size -1) when they cannot be read.
FileFacts facts_of(p::HANDLE file) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!p::GetFileInformationByHandle(file, &info)) return {};
  return {static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
          static_cast<std::int64_t>(p::filetime_to_u64(info.ftLastWriteTime) - p::FILETIME_UNIX_EPOCH),
          info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The facts of the file a path names now, a link in its place not followed; none when nothing
// can be opened there.
FileFacts facts_at(const std::wstring& path) {
  const files::handle_holder file(p::CreateFileW(
      path.c_str(), p::FILE_READ_ATTRIBUTES, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
      p::OPEN_EXISTING, p::FILE_FLAG_OPEN_REPARSE_POINT | p::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() ? facts_of(file.get()) : FileFacts{};
}

// The file stream of a file content, read straight from the layer's handle: there is no C
// runtime descriptor layer to hand the handle to. Input only; no seeking (the stream is read
// once, front to back). What the reading sees of the file goes to `reading`.
class handle_streambuf : public std::streambuf {
 public:
  handle_streambuf(files::handle_holder file, std::shared_ptr<FileReading> reading)
      : file_(std::move(file)), reading_(std::move(reading)) {
    *reading_ = {true, false, facts_of(file_.get()), {}};
  }
  handle_streambuf(const handle_streambuf&) = delete;
  handle_streambuf& operator=(const handle_streambuf&) = delete;
  ~handle_streambuf() override {
    if (p::CloseHandle(file_.release())) return;
    log::Stream(log::level::error, QEL_LOG_SITE("bug_report", "FFC292B1")) << "Failed to close file.";
  }

 protected:
  // An exception here makes the reading stream set its badbit, which tells a read error from
  // the end of the file.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    p::DWORD got = 0;
    if (!p::ReadFile(file_.get(), buffer_, sizeof buffer_, &got, nullptr))
      exceptions::throw_last_error("ReadFile failed");
    if (got == 0) {
      NoteTheEnd();
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Taken on the descriptor that was read, right after its last byte: what was read is what
  // the file held then when nothing changed since the open.
  void NoteTheEnd() {
    if (reading_->ended) return;
    reading_->atEnd = facts_of(file_.get());
    reading_->ended = true;
  }

  files::handle_holder file_;
  std::shared_ptr<FileReading> reading_;
  char buffer_[1 << 16];
};

// The buffer is a base so that it exists before the stream that reads it.
struct handle_streambuf_holder {
  handle_streambuf_holder(files::handle_holder file, std::shared_ptr<FileReading> reading)
      : buffer(std::move(file), std::move(reading)) {}
  handle_streambuf buffer;
};

class handle_istream : private handle_streambuf_holder, public std::istream {
 public:
  handle_istream(files::handle_holder file, std::shared_ptr<FileReading> reading)
      : handle_streambuf_holder(std::move(file), std::move(reading)), std::istream(&buffer) {}
};

// The end position, found by seeking there and back; -1 when the stream has no position.
std::int64_t stream_length(std::istream& stream) {
  const std::istream::pos_type position = stream.tellg();
  if (position == std::istream::pos_type(-1)) return -1;
  stream.seekg(0, std::ios::end);
  const std::istream::pos_type end = stream.tellg();
  stream.seekg(position);
  return static_cast<std::int64_t>(end);
}

std::int64_t last_write_ticks(const std::wstring& path) {
  return static_cast<std::int64_t>(files::get_last_write_time(path) - p::FILETIME_UNIX_EPOCH);
}

}  // namespace

std::istream& ReadStreamAdaptor::Stream() {
  if (memory_) return *memory_;
  if (file_) return *file_;
  throw exceptions::fatal(0x10DD, "All streams are empty");
}

RawDataAdaptor::RawDataAdaptor(std::vector<std::uint8_t> bytes)
    : buffer_(std::move(bytes)), data_(buffer_.empty() ? nullptr : buffer_.data()), size_(buffer_.size()) {}

RawDataAdaptor::RawDataAdaptor(files::handle_holder file) : file_(std::move(file)) {
  mapping_.create(file_.get());
  mapping_.map_view(0, 0);
  size_ = mapping_.view().size();
  data_ = mapping_.view().data_at(0, size_);
}

PayloadFile::PayloadFile(std::uint32_t content_kind, const std::wstring& path) : PayloadContent(content_kind, path) {
  size = files::get_file_size(path);
  listed_write_ = last_write_ticks(path);
  time = listed_write_ / ticks_per_second * ticks_per_second;
}

// Mended: the facts of the listing were compared with those after the upload, so a dump that
// grew before its upload opened it was sent whole, recorded as changed and sent again. The
// facts now come from the descriptor the upload read, at its open and at its last byte; and
// what the name holds now must still be what was read then, since a file changed after its last
// byte was read (while the service answers) holds more than the service got. A file a writer
// holds now may get more yet.
bool PayloadFile::ChangedWhileRead() const {
  const FileReading& read = *reading_;
  if (!read.opened || !read.ended) return true;
  if (read.atOpen.size != read.atEnd.size || read.atOpen.lastWrite != read.atEnd.lastWrite) return true;
  return facts_at(name) != read.atEnd || files::writers_of(name) == files::writers::some;
}

std::shared_ptr<ReadStreamAdaptor> PayloadFile::GetStream() {
  if (std::shared_ptr<ReadStreamAdaptor> held = stream_.lock()) return held;
  // A link or FIFO swapped in since the file was added is refused (5): the program, usually
  // run as root, would send (and delete) what somebody else chose.
  files::handle_holder file =
      files::open_plain_file(name, p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE,
                             p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.valid()) exceptions::throw_last_error("CreateFile failed");
  auto stream =
      std::make_shared<ReadStreamAdaptor>(nullptr, std::make_unique<handle_istream>(std::move(file), reading_));
  stream_ = stream;
  return stream;
}

std::shared_ptr<RawDataAdaptor> PayloadFile::GetRawData() {
  if (raw_data_) return raw_data_;
  files::handle_holder file =
      files::open_plain_file(name, p::FILE_READ_DATA, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE, 0);
  if (!file.valid()) exceptions::throw_last_error("Unable to open file '{}'!", name);
  raw_data_ = std::make_shared<RawDataAdaptor>(std::move(file));
  return raw_data_;
}

PayloadString::PayloadString(std::uint32_t content_kind, std::wstring content_name,
                             std::unique_ptr<std::istream> contents)
    : PayloadContent(content_kind, std::move(content_name)) {
  if (!contents) throw exceptions::fatal(0xA0, "No contents provided");
  size = stream_length(*contents);
  time = CurrentTicks();
  stream_ = std::make_shared<ReadStreamAdaptor>(std::move(contents), nullptr);
}

std::shared_ptr<RawDataAdaptor> PayloadString::GetRawData() {
  if (raw_data_) return raw_data_;
  std::istream& stream = stream_->Stream();
  stream.clear();
  const std::istream::pos_type position = stream.tellg();
  const bool seekable = position != std::istream::pos_type(-1);
  if (seekable) stream.seekg(0);
  std::vector<std::uint8_t> bytes;
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
  bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  stream.clear();
  if (seekable) stream.seekg(position);
  raw_data_ = std::make_shared<RawDataAdaptor>(std::move(bytes));
  return raw_data_;
}

}  // namespace qel::bugreport
