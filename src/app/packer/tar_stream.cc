// The multi-file body: a tar archive written by a second thread into a pipe, read through the
// gzip stream by the uploading thread.
#include <future>
#include <ostream>

#include "app/globals.h"
#include "app/packer/gzip_stream.h"
#include "app/packer/packer.h"
#include "app/packer/tar_archiver.h"
#include "app/packer/threadbuf.h"
#include "log/log_client.h"
#include "platform/thread_start.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/paths.h"

namespace qel::bugreport::Packer {
namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;

#define QEL_SITE QEL_LOG_SITE("bug_report", "5A7C0E3D")

// Why a file cannot have a tar entry at all, or null: the header's numbers hold 11 octal digits.
const char* header_problem(std::int64_t size, std::int64_t seconds) {
  if (!Tar::fits_header(static_cast<std::uint64_t>(size))) return "its size is more than a tar entry can hold";
  if (seconds < 0 || !Tar::fits_header(static_cast<std::uint64_t>(seconds)))
    return "its time is outside what a tar entry can hold";
  return nullptr;
}

void skip(FileInfo& file, bool& failed) {
  file.deleteAfterSubmit = false;
  failed = true;
}

// Adds one file; a file that cannot be packed completely is reported and kept on disk. Its
// stream is opened here and closed when the entry is done (the content keeps no stream that
// nobody holds), so packing a folder holds one file open at a time.
void AddToArchive(Tar& tar, FileInfo& file, bool& failed) {
  const PayloadContent& content = *file.content;
  try {
    const std::wstring entry_name = ArchiveEntryName(file);
    // The size comes from the content's own path: the entry name is relative and names no file.
    const std::int64_t size = content.size == -1 ? files::get_file_size(content.name) : content.size;
    const std::int64_t seconds = content.time / ticks_per_second;
    if (const char* problem = header_problem(size, seconds)) {
      log::Stream(log::level::warning, QEL_SITE) << "Skipping input file '" << content.name << "' since " << problem;
      return skip(file, failed);
    }
    const std::shared_ptr<ReadStreamAdaptor> adaptor = file.content->GetStream();
    tar.add_file(adaptor->Stream(), {entry_name, static_cast<std::uint64_t>(size), seconds});
    log::Stream(log::level::debug, QEL_SITE) << "Added file '" << content.name << "' to payload";
  } catch (const std::exception& e) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Skipping input file '" << content.name << "' since it cannot be read: " << exceptions::describe(e);
    skip(file, failed);
  }
}

// The tar thread: writes the archive of `files` into the pipe, then closes the pipe's write side
// whatever happened.
void TarTask(threadbuf& pipe, std::vector<FileInfo>& files, bool& failed) {
  struct close_write_on_exit {
    threadbuf& pipe;
    ~close_write_on_exit() { pipe.close_write(); }
  } closer{pipe};
  std::ostream out(&pipe);
  try {
    log::Stream(log::level::debug, QEL_SITE) << "Began async tar compression thread...";
    Tar tar(&out);
    for (FileInfo& file : files) AddToArchive(tar, file, failed);
    tar.finish();
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Error in tar packing thread");
  }
  log::Stream(log::level::debug, QEL_SITE) << "Ended async tar compression thread.";
}

}  // namespace

bool SendFilesUsingTarGzip(rw::Client& client, const rw::submit::Response& response, const std::wstring name,
                           std::vector<FileInfo>& files) {
  threadbuf pipe;
  std::unique_ptr<std::ostream> debugCopy;
  const Globals& options = Globals::Instance();
  if (options.debug) debugCopy = OpenDebugCopy(root::path_join(options.logpath, L"lastsubmit.tar.gz"));
  const std::string gzipName = root::to_narrow(name) + ".tar";

  bool failed = false;
  std::future<void> task = std::async(std::launch::async, platform::with_signal_stack(TarTask), std::ref(pipe),
                                      std::ref(files), std::ref(failed));
  // Declared after the task: on every way out the read side closes first, which wakes a writer
  // blocked on a full pipe, and only then does the task's result wait for it.
  struct close_read_on_exit {
    threadbuf& pipe;
    ~close_read_on_exit() { pipe.close_read(); }
  } closer{pipe};
  {
    auto source = std::make_shared<ReadStreamAdaptor>(std::make_unique<std::istream>(&pipe), nullptr);
    GZipInStream stream(std::move(source), gzipName, std::move(debugCopy));
    client.SubmitData(response, std::shared_ptr<net::IInputStream>(&stream, [](net::IInputStream*) {}));
  }
  pipe.close_read();
  task.get();
  return !failed;
}

}  // namespace qel::bugreport::Packer
