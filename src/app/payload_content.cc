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

// The file stream of a file content, read straight from the layer's handle: there is no C
// runtime descriptor layer to hand the handle to. Input only; no seeking (the stream is read
// once, front to back).
class handle_streambuf : public std::streambuf {
 public:
  explicit handle_streambuf(files::handle_holder file) : file_(std::move(file)) {}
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
    if (got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  files::handle_holder file_;
  char buffer_[1 << 16];
};

// The buffer is a base so that it exists before the stream that reads it.
struct handle_streambuf_holder {
  explicit handle_streambuf_holder(files::handle_holder file) : buffer(std::move(file)) {}
  handle_streambuf buffer;
};

class handle_istream : private handle_streambuf_holder, public std::istream {
 public:
  explicit handle_istream(files::handle_holder file)
      : handle_streambuf_holder(std::move(file)), std::istream(&buffer) {}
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

bool PayloadFile::ChangedSinceListed() const {
  try {
    return files::get_file_size(name) != size || last_write_ticks(name) != listed_write_;
  } catch (const exceptions::error&) {
    return true;  // gone, or no longer a file we may look at
  }
}

std::shared_ptr<ReadStreamAdaptor> PayloadFile::GetStream() {
  if (std::shared_ptr<ReadStreamAdaptor> held = stream_.lock()) return held;
  // A link or FIFO swapped in since the file was added is refused (5): the program, usually
  // run as root, would send (and delete) what somebody else chose.
  files::handle_holder file =
      files::open_plain_file(name, p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE,
                             p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.valid()) exceptions::throw_last_error("CreateFile failed");
  auto stream = std::make_shared<ReadStreamAdaptor>(nullptr, std::make_unique<handle_istream>(std::move(file)));
  stream_ = stream;
  return stream;
}

std::shared_ptr<RawDataAdaptor> PayloadFile::GetRawData() {
  if (raw_data_) return raw_data_;
  files::handle_holder file =
      files::open_plain_file(name, p::FILE_READ_DATA, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE, 0);
  if (!file.valid())
    exceptions::throw_last_error("Unable to open file '{}'!", name);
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
