#include "app/payload.h"

#include <algorithm>

#include "app/escaped_name.h"
#include "app/globals.h"
#include "app/payload_content.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/paths.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "2F0C9A41")

namespace p = qel::platform;

// A payload file is a regular file: a link could make the program (usually run as root) send
// and delete a file that somebody else chose, and a device or pipe has no bytes to send.
bool is_regular_file(const std::wstring& path) {
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  constexpr p::DWORD not_regular =
      p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DEVICE;
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & not_regular) == 0;
}

}  // namespace

Payload::~Payload() = default;

void Payload::AddFile(std::uint32_t kind, const std::wstring& path, bool deleteAfterSubmit, const std::wstring& name) {
  if (!is_regular_file(path)) return;
  try {
    files.push_back({std::make_shared<PayloadFile>(kind, path), name, deleteAfterSubmit});
  } catch (const exceptions::error& e) {
    // A file that went away since it was looked at is skipped silently. Any other failure to
    // take its size or time skips it too, but with a warning: one unreadable file must not end
    // the collection of the others, nor vanish without a word.
    if (e.code() == p::ERROR_FILE_NOT_FOUND || e.code() == p::ERROR_PATH_NOT_FOUND) return;
    log::Stream(log::level::warning, QEL_SITE) << "Skipping file '" << path << "': " << exceptions::describe(e);
  }
}

bool Payload::FileChangedWhileRead() const {
  return std::any_of(files.begin(), files.end(), [](const FileInfo& file) {
    const auto* read = dynamic_cast<const PayloadFile*>(file.content.get());
    return read != nullptr && read->ChangedWhileRead();
  });
}

void Payload::RecordSubmitState(SubmitState state) {
  lastState = state;
  Globals::Instance().history.Record(static_cast<std::int32_t>(TypeId()), Name(), state);
}

HistoryState Payload::GetHistoryState(const std::optional<std::vector<StatusRecord>>& history) const {
  return JudgeHistory(history ? *history : OwnHistory(), MaxFailures());
}

std::vector<StatusRecord> Payload::OwnHistory() const {
  return RecordsSinceRewrite(Globals::Instance().history.GetHistory(static_cast<std::int32_t>(TypeId()), Name()),
                             rewrittenAt);
}

// Mended: a file written again under a name that had a final record was judged by the records
// of the old file, so it was skipped as already reported (and a request file deleted unsent).
std::vector<StatusRecord> RecordsSinceRewrite(std::vector<StatusRecord> history, std::int64_t last_write) {
  const auto final_record = std::find_if(history.rbegin(), history.rend(),
                                         [](const StatusRecord& record) { return IsFinalState(record.state); });
  if (final_record == history.rend() || last_write <= final_record->time) return history;
  std::erase_if(history, [last_write](const StatusRecord& record) { return record.time <= last_write; });
  return history;
}

std::int64_t LastWriteTicks(const std::wstring& path) {
  try {
    return p::filetime_to_unix_ticks(p::u64_to_filetime(files::get_last_write_time(path)));
  } catch (const exceptions::error&) {
    return 0;
  }
}

namespace {

bool set_last_write_ticks(const std::wstring& path, std::int64_t ticks) {
  const files::handle_holder file = files::open_plain_file(
      path, p::FILE_WRITE_ATTRIBUTES, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, 0);
  const p::FILETIME time = p::unix_ticks_to_filetime(ticks);
  return file.valid() && p::SetFileTime(file.get(), nullptr, nullptr, &time);
}

}  // namespace

std::int64_t ListedWriteTicks(const std::wstring& path, bool* mended) {
  if (mended != nullptr) *mended = false;
  const std::int64_t written = LastWriteTicks(path);
  const std::int64_t now = CurrentTicks();
  if (written <= now + PayloadSubmitStateManager::kFutureTolerance) return written;
  if (!set_last_write_ticks(path, now)) {
    log::Stream(log::level::warning, QEL_SITE)
        << "'" << path << "' was last written later than now and its time cannot be set (error " << p::GetLastError()
        << "); none of its records is taken as older than it";
    return 0;
  }
  log::Stream(log::level::notice, QEL_SITE)
      << "'" << path << "' was last written later than now; it counts as written now";
  if (mended != nullptr) *mended = true;
  return now;
}

// The folder is kept whenever the path has a separator of either kind: paths on Linux have '/'
// only, and the name inside the body still uses '\', as the service expects.
std::wstring GetArchiveName(const std::wstring& path) {
  const std::wstring file = files::get_file_name(path);
  const std::wstring dir = files::get_parent_directory(path);
  if (dir.empty()) return file;
  return files::get_file_name(dir) + L'\\' + file;
}

// Mended: the body's entries carried a name that is not UTF-8 as its own bytes while the
// metadata carried U+FFFD in its place, so two such files shared one name in the metadata and
// none matched its entry; and a file with a name of its own (a registry dump) was listed without
// that name. Both now take this one text.
std::wstring ArchiveEntryName(const FileInfo& file) {
  const std::wstring& content = file.content->name;
  return Utf8SafeName(GetArchiveName(file.name.empty() ? content : root::path_join(file.name, content)));
}

}  // namespace qel::bugreport
