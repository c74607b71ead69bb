#include "settings/storage/ini/ini_accessor.h"

#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/paths.h"
#include "settings/storage/values/value_conversions.h"

#define QEL_SITE QEL_LOG_SITE("ini_access", "1F0C7A02")

namespace qel::settings_accessor {
namespace p = qel::platform;
using settings_lite::Value;

namespace {

constexpr std::int64_t kOpenTimeoutMs = 5000;
constexpr p::DWORD kWholeFile = 0xFFFFFFFF;
// A file replaced again and again under a waiting locker; beyond this the lock is refused.
constexpr int kMaxReopens = 1000;
constexpr std::wstring_view kBlanks = L" \t\n\r\f\v";

std::uint64_t ticks_of(const p::FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t size_of(const p::BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::wstring dotted(std::wstring_view section) {
  std::wstring result(section);
  std::replace(result.begin(), result.end(), L'/', L'.');
  return result;
}

void require_write_access(std::uint32_t access, const std::wstring& path) {
  if (!(access & AccessorBase::kWrite))
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_ACCESS_DENIED),
                            L"Attempt to write to ini file '{}' without write access", path);
}

// Mended: names the document would not read back the same were written anyway.
void check_names(std::wstring_view section, std::wstring_view key) {
  const bool edge_blank = !key.empty() && (kBlanks.find(key.front()) != std::wstring_view::npos ||
                                           kBlanks.find(key.back()) != std::wstring_view::npos);
  if (key.find(L'=') != std::wstring_view::npos || edge_blank ||
      section.find_first_of(L"\r\n") != std::wstring_view::npos)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER),
                            L"ini name cannot be stored: section '{}', key '{}'", section, key);
}

// Removal records of a section about to go: nested sections first, depth first, then its keys.
void collect_removals(const ini::IniFile::Node& node, const std::wstring& section, std::vector<Change::Record>& out) {
  for (const auto& [name, child] : node.sections) collect_removals(child, section + L"/" + name, out);
  for (const auto& [key, value] : node.values) out.push_back({ChangeType::removed, section, key, Value()});
}

struct watcher_table {
  std::mutex lock;
  // Paths compare exactly: two names that differ in case are two folders on Linux.
  std::unordered_map<std::wstring, std::weak_ptr<FileChangeWatcher>> watchers;
};
watcher_table& watchers() {
  static auto* table = new watcher_table;
  return *table;
}

}  // namespace

// The file open at the path, locked; the path checked to still name it after the lock was given,
// so that a locker that waited while the file was replaced never works on the old one.
class IniAccessor::locked_file {
 public:
  locked_file(const std::wstring& path, bool write) {
    for (int attempt = 0;; ++attempt) {
      file_ = detail::open_file(path, write ? p::FILE_READ_DATA | p::FILE_WRITE_DATA : p::GENERIC_READ,
                                write ? p::OPEN_ALWAYS : p::OPEN_EXISTING, kOpenTimeoutMs);
      p::OVERLAPPED at{};
      if (!p::LockFileEx(file_.get(), write ? p::LOCKFILE_EXCLUSIVE_LOCK : 0, 0, kWholeFile, 0, &at)) {
        const auto code = static_cast<std::int32_t>(p::GetLastError());
        throw exceptions::error(code,
                                write ? "couldn't obtain exclusive file lock" : "couldn't obtain shared file lock");
      }
      if (identity_of(file_.get()) == identity_at(path)) return;
      unlock();
      if (attempt == kMaxReopens)
        throw exceptions::error(static_cast<std::int32_t>(p::ERROR_SHARING_VIOLATION),
                                write ? "couldn't obtain exclusive file lock" : "couldn't obtain shared file lock");
    }
  }
  ~locked_file() { unlock(); }
  locked_file(const locked_file&) = delete;
  locked_file& operator=(const locked_file&) = delete;

  p::HANDLE get() const { return file_.get(); }

  static file_identity identity_of(const p::BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            true};
  }
  static file_identity identity_of(p::HANDLE file) {
    p::BY_HANDLE_FILE_INFORMATION info{};
    if (!p::GetFileInformationByHandle(file, &info)) return {};
    return identity_of(info);
  }
  // What the path names now, a link itself rather than its target; unknown when nothing.
  static bool facts_at(const std::wstring& path, p::BY_HANDLE_FILE_INFORMATION& info) {
    files::handle_holder entry(p::CreateFileW(
        path.c_str(), p::FILE_READ_ATTRIBUTES, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
        p::OPEN_EXISTING, p::FILE_FLAG_OPEN_REPARSE_POINT | p::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return entry.valid() && p::GetFileInformationByHandle(entry.get(), &info);
  }
  static file_identity identity_at(const std::wstring& path) {
    p::BY_HANDLE_FILE_INFORMATION info{};
    return facts_at(path, info) ? identity_of(info) : file_identity{};
  }

 private:
  void unlock() {
    if (!file_.valid()) return;
    p::OVERLAPPED at{};
    p::UnlockFileEx(file_.get(), 0, kWholeFile, 0, &at);
    file_.reset();
  }

  files::handle_holder file_;
};

IniAccessor::IniAccessor(std::wstring path, std::uint32_t access) : AccessorBase(access), path_(std::move(path)) {
  log::Stream(log::level::debug, QEL_SITE) << "ini accessor for file " << path_ << " created";
}

IniAccessor::~IniAccessor() {
  log::Stream(log::level::debug, QEL_SITE) << "ini accessor for file " << path_ << " deleted";
  releaseWatch();
}

IniAccessor::file_identity IniAccessor::identity_at_path() const { return locked_file::identity_at(path_); }

std::optional<IniAccessor::file_stamp> IniAccessor::stamp_at_path() const {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!locked_file::facts_at(path_, info)) return std::nullopt;
  return file_stamp{ticks_of(info.ftLastWriteTime), locked_file::identity_of(info), size_of(info)};
}

bool IniAccessor::wanted() const { return notifying() && HasChangeCallback(); }

void IniAccessor::deliverQueued() {
  reports_.deliver([this](const Change::Record& record) { notifyChange(record); });
}

// Mended: only a later time was taken for a change, and a write trusted an equal one. A file
// put back with an older time (a restored backup, a prepared file moved in, a clock stepped
// back) was never read, and where times have a coarse grain (the kernel's tick, FAT, network
// shares) two saves within one grain carry the same time, so the writer that came second was
// overwritten. Now any difference of time, identity (each save is a new file) or size is a
// change; identity alone is not enough, since a freed index is soon given to the next file.
// `force` (the watcher's call and every write) reads the file whatever it looks like; the
// content hash spares the parse when the bytes are the ones already held.
IniAccessor::Records IniAccessor::refreshFromFile(p::HANDLE file, bool force) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!p::GetFileInformationByHandle(file, &info)) return {};
  const file_stamp now{ticks_of(info.ftLastWriteTime), locked_file::identity_of(info), size_of(info)};
  if (!force && now == last_seen_ && confirmed_ == last_seen_) return {};
  Records records = reloadContent(file);
  if (now == last_seen_)
    confirmed_ = last_seen_;
  else
    last_seen_ = now;
  return records;
}

IniAccessor::Records IniAccessor::reloadContent(p::HANDLE file) {
  const std::vector<std::uint8_t> bytes = detail::get_file_content(file);
  const std::uint64_t hash = XXH64(bytes.data(), bytes.size(), 0);
  if (hash == content_hash_.load()) return {};
  ini::IniFile before = model_;
  model_.Parse(bytes);
  content_hash_.store(hash);
  if (first_load_ || !HasChangeCallback()) return {};
  return collectChanges(before, model_);
}

IniAccessor::Records IniAccessor::collectChanges(const ini::IniFile& before, const ini::IniFile& after) const {
  std::vector<std::wstring_view> path;
  std::vector<ini::Change> added, modified, removed;
  ini::diff(after.root, before.root, path, &modified, &added);
  ini::diff(before.root, after.root, path, nullptr, &removed);
  Records records;
  for (const auto& change : added)
    records.push_back({ChangeType::added, change.section, change.key, Value(change.second_value)});
  for (const auto& change : modified)
    records.push_back({ChangeType::modified, change.section, change.key, Value(change.first_value)});
  for (const auto& change : removed) records.push_back({ChangeType::removed, change.section, change.key, Value()});
  return records;
}

// Atomic: the serialised document replaces the file, so a reader or a crash never meets half of
// it (the file is not rewritten in place).
void IniAccessor::writeToFile() {
  std::vector<std::uint8_t> bytes;
  try {
    if (!model_.Serialize(bytes)) exceptions::throw_last_error();
    files::replace_file_content(path_, bytes.data(), bytes.size());
  } catch (const exceptions::error&) {
    if (!write_failure_logged_.exchange(true))
      log::Stream(log::level::error, QEL_SITE) << "failed to write ini file " << path_;
    throw;
  }
  log::Stream(log::level::debug, QEL_SITE) << "ini file " << path_ << " written";
  write_failure_logged_ = false;
  // Mended: the hash stayed that of the bytes last loaded, so another writer that put those
  // bytes back (a key deleted again, a value set back) went unseen and our next save undid it.
  // The model is now exactly the bytes just saved.
  content_hash_.store(XXH64(bytes.data(), bytes.size(), 0));
  // Not yet compared: another writer may have replaced the file since our rename.
  confirmed_ = {};
  const std::optional<file_stamp> saved = stamp_at_path();
  if (!saved) {
    log::Stream(log::level::error, QEL_SITE)
        << "failed to read file time of ini file " << path_ << ", code: " << p::GetLastError();
    last_saved_ = {};
    return;
  }
  last_seen_ = *saved;
  last_saved_ = saved->identity;
}

void IniAccessor::resetToEmpty() {
  std::unique_lock lock(model_lock_);
  ini::IniFile before = std::move(model_);
  model_ = ini::IniFile();
  last_seen_ = {};
  confirmed_ = {};
  content_hash_.store(0);
  if (first_load_ || !HasChangeCallback()) return;
  Records records;
  std::vector<std::wstring_view> path;
  std::vector<ini::Change> removed;
  ini::diff(before.root, model_.root, path, nullptr, &removed);
  for (const auto& change : removed) records.push_back({ChangeType::removed, change.section, change.key, Value()});
  reports_.queue(std::move(records));
}

template <typename F>
void IniAccessor::guarded(bool write, F&& operation) {
  try {
    operation();
    failure_logged_ = false;
    first_load_ = false;
  } catch (const exceptions::error& error) {
    const bool was_first = first_load_.exchange(false);
    if (!failure_logged_.exchange(true))
      log::Stream(log::level::warning, QEL_SITE) << error << "failed to read ini file " << path_;
    if (error.code() != static_cast<std::int32_t>(p::ERROR_FILE_NOT_FOUND) &&
        error.code() != static_cast<std::int32_t>(p::ERROR_PATH_NOT_FOUND))
      throw;
    first_load_ = was_first;  // the reset reports nothing on a first load
    resetToEmpty();
    first_load_ = false;
    if (!write) return;
    // Mended: a write into a missing folder was lost yet reported success and its own record.
    throw;
  }
}

void IniAccessor::readRefresh(bool force) {
  try {
    guarded(false, [&] {
      std::unique_lock lock(model_lock_);
      locked_file file(path_, false);
      reports_.queue(refreshFromFile(file.get(), force));
    });
  } catch (...) {
    deliverQueued();
    throw;
  }
  deliverQueued();
}

template <typename F>
void IniAccessor::lockedWrite(F&& change) {
  try {
    guarded(true, [&] {
      std::unique_lock lock(model_lock_);
      locked_file file(path_, true);
      Records records = refreshFromFile(file.get(), true);
      // Mended: a failed save left the unsaved change in the model, which watched reads served.
      ini::IniFile saved = model_;
      try {
        Records own = change();
        writeToFile();
        records.insert(records.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
      } catch (...) {
        model_ = std::move(saved);
        reports_.queue(std::move(records));  // what the refresh found is in the model all the same
        throw;
      }
      reports_.queue(std::move(records));
    });
  } catch (...) {
    deliverQueued();
    throw;
  }
  deliverQueued();
}

void IniAccessor::prepareRead() {
  if (!(access() & kRead))
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_ACCESS_DENIED),
                            L"Attempt to read to ini file '{}' without read access", path_);
  bool registered = false;
  {
    std::lock_guard guard(watch_lock_);
    registered = watch_registration_ != nullptr;
  }
  if (first_load_ || !registered) readRefresh(false);
  startFileWatcherIfNeeded();
}

std::optional<Value> IniAccessor::Read(std::wstring_view section, std::wstring_view key) {
  prepareRead();
  std::shared_lock lock(model_lock_);
  const ini::IniFile::Node* node = ini::IniFile::Node::find_section(model_.root, section, L"/.");
  if (node == nullptr) return std::nullopt;
  const auto found = node->values.find(std::wstring(key));
  if (found == node->values.end()) return std::nullopt;
  if (found->second.rfind(L"BLOB:", 0) == 0) return settings_lite::from_value_text(found->second);
  return Value(found->second);
}

void IniAccessor::Write(std::wstring_view section, std::wstring_view key, const Value& value) {
  const bool notify = wanted();
  require_write_access(access(), path_);
  const std::wstring name = dotted(section);
  const std::wstring clean_key = settings_lite::without_line_breaks(key);
  check_names(name, clean_key);
  startFileWatcherIfNeeded();
  lockedWrite([&] {
    Value old;
    if (notify)
      if (const auto* node = ini::IniFile::Node::find_section(model_.root, name, L"."))
        if (const auto found = node->values.find(clean_key); found != node->values.end()) old = Value(found->second);
    const std::wstring text = settings_lite::to_value_text(value);
    ini::IniFile::Node::get_or_create_section(model_.root, name).values[clean_key] = text;
    Records own;
    if (notify && !settings_lite::equals(old, value)) {
      const bool had_value = old.index() != 0;
      own.push_back(
          {had_value ? ChangeType::modified : ChangeType::added, std::wstring(section), std::wstring(key), value});
    }
    return own;
  });
}

void IniAccessor::DeleteSection(std::wstring_view section) {
  const bool notify = wanted();
  require_write_access(access(), path_);
  startFileWatcherIfNeeded();
  const std::wstring name = dotted(section);
  lockedWrite([&] {
    Records removals;
    const auto* node = ini::IniFile::Node::find_section(model_.root, name, L".");
    if (node == nullptr) return removals;
    if (notify) collect_removals(*node, name, removals);
    const std::size_t cut = name.rfind(L'.');
    ini::IniFile::Node* parent = cut == std::wstring::npos
                                     ? &model_.root
                                     : ini::IniFile::Node::find_section(model_.root, name.substr(0, cut), L".");
    if (parent != nullptr) parent->sections.erase(cut == std::wstring::npos ? name : name.substr(cut + 1));
    return removals;
  });
}

void IniAccessor::DeleteKey(std::wstring_view section, std::wstring_view key) {
  require_write_access(access(), path_);
  startFileWatcherIfNeeded();
  const std::wstring name = dotted(section);
  const std::wstring clean_key = settings_lite::without_line_breaks(key);
  lockedWrite([&] {
    if (auto* node = ini::IniFile::Node::find_section(model_.root, name, L".")) node->values.erase(clean_key);
    Records own;
    if (wanted()) own.push_back({ChangeType::removed, std::wstring(section), std::wstring(key), Value()});
    return own;
  });
}

std::vector<std::wstring> IniAccessor::Enumerate(std::wstring_view section) {
  prepareRead();
  std::shared_lock lock(model_lock_);
  const auto* node = ini::IniFile::Node::find_section(model_.root, dotted(section), L".");
  return node == nullptr ? std::vector<std::wstring>{} : ini::IniFile::Node::key_names(*node);
}

bool IniAccessor::StoreExists() {
  return platform::GetFileAttributesW(path_.c_str()) != platform::INVALID_FILE_ATTRIBUTES;
}

void IniAccessor::StopWatching() {
  AccessorBase::StopWatching();
  if (!notifying()) releaseWatch();
}

void IniAccessor::StopNotifying() {
  AccessorBase::StopNotifying();
  if (!watching()) StopWatching();
}

void IniAccessor::releaseWatch() {
  std::shared_ptr<tasklib::keep_registered> registration;
  {
    std::lock_guard guard(watch_lock_);
    registration = std::move(watch_registration_);
    watch_state_ = 0;
  }
  registration.reset();  // waits for a running callback, outside the lock
}

void IniAccessor::startFileWatcherIfNeeded() {
  if (watch_state_ != 1) return;
  const std::size_t cut = path_.find_last_of(L"/\\");
  const std::wstring file_name = cut == std::wstring::npos ? path_ : path_.substr(cut + 1);
  const std::wstring directory = files::get_parent_directory(path_);
  auto& table = watchers();
  std::lock_guard guard(table.lock);
  if (watch_state_ != 1) return;
  std::shared_ptr<FileChangeWatcher> watcher = table.watchers[directory].lock();
  if (!watcher) {
    watcher = std::make_shared<FileChangeWatcher>(directory);
    table.watchers[directory] = watcher;
  }
  auto cookie = watcher->watch_file(file_name, [this](FileChangeWatcher::ChangeType type) { onFileChange(type); });
  std::lock_guard watch_guard(watch_lock_);
  if (watch_state_ != 1) return;  // stopped meanwhile: the cookie goes with this scope
  watch_registration_ = std::move(cookie);
  watch_state_ = 2;
}

void IniAccessor::onFileChange(FileChangeWatcher::ChangeType type) {
  if (type == FileChangeWatcher::ChangeType::removed || type == FileChangeWatcher::ChangeType::renamed) {
    file_identity saved;
    {
      std::shared_lock lock(model_lock_);
      saved = last_saved_;
    }
    // Our own save arrives as a rename onto the name: only a refresh is due.
    if (!saved.known || identity_at_path() != saved) {
      failure_logged_ = true;
      log::Stream(log::level::warning, QEL_SITE) << "detected file " << path_ << " as deleted or renamed";
    }
  }
  readRefresh(true);
}

}  // namespace qel::settings_accessor
