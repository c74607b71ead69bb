#include "settings/storage/ini/ini_accessor.h"

#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/paths.h"
#include "root/text.h"
#include "settings/storage/values/value_conversions.h"

#define QEL_SITE QEL_LOG_SITE("ini_access", "1F0C7A02")

namespace qel::settings_accessor {
namespace p = qel::platform;
using settings_lite::Value;

namespace {

constexpr std::wstring_view kBlanks = L" \t\n\r\f\v";
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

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

bool edge_blank(std::wstring_view text) {
  return !text.empty() && (kBlanks.find(text.front()) != std::wstring_view::npos ||
                           kBlanks.find(text.back()) != std::wstring_view::npos);
}

// Mended: names the document would not read back the same were written anyway.
void check_names(std::wstring_view section, std::wstring_view key) {
  if (key.find(L'=') != std::wstring_view::npos || edge_blank(key) ||
      section.find_first_of(L"\r\n") != std::wstring_view::npos)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER),
                            L"ini name cannot be stored: section '{}', key '{}'", section, key);
}

// Mended: a value with blanks at an edge was kept so in the model, while the file (which the
// load trims) gave every other reader, and the writer's next reload, the value without them.
void check_value_text(std::wstring_view key, std::wstring_view text) {
  if (edge_blank(text))
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER),
                            L"ini value of key '{}' cannot be stored: it begins or ends with a blank", key);
}

// Removal records of a section about to go: nested sections first, depth first, then its keys.
void collect_removals(const ini::IniFile::Node& node, const std::wstring& section, std::vector<Change::Record>& out) {
  for (const auto& [name, child] : node.sections) collect_removals(child, section + L"/" + name, out);
  for (const auto& [key, value] : node.values) out.push_back({ChangeType::removed, section, key, Value()});
}

bool holds_keys(const ini::IniFile::Node& node) {
  if (!node.values.empty()) return true;
  return std::any_of(node.sections.begin(), node.sections.end(),
                     [](const auto& entry) { return holds_keys(entry.second); });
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

std::mutex g_ini_hooks_lock;
IniAccessor::hooks& ini_hooks_store() {
  static auto* stored = new IniAccessor::hooks;
  return *stored;
}
IniAccessor::hooks current_ini_hooks() {
  std::lock_guard guard(g_ini_hooks_lock);
  return ini_hooks_store();
}

std::uint64_t now_ticks() {
  if (auto now = current_ini_hooks().now) return now();
  p::FILETIME time{};
  p::GetSystemTimeAsFileTime(&time);
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void settle_wait(std::chrono::milliseconds wait) {
  if (auto hook = current_ini_hooks().settle_wait) return hook(wait);
  std::this_thread::sleep_for(wait);
}

// How long ago the file was last written; a time ahead of the clock counts as now.
std::uint64_t age_of(const detail::file_stamp& stamp, std::uint64_t now) {
  return now > stamp.write_time ? now - stamp.write_time : 0;
}

template <typename Duration>
constexpr std::uint64_t ticks(Duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) *
         kTicksPerSecond;
}

}  // namespace

// One look at the file: its bytes, its stamp while they were read, and whether it held still.
struct IniAccessor::file_look {
  std::vector<std::uint8_t> bytes;
  std::uint64_t hash = 0;
  file_stamp stamp;
  std::uint64_t read_at = 0;  // the wall clock once the bytes were read
  bool settled = false;
};

void IniAccessor::set_hooks(hooks replacement) {
  std::lock_guard guard(g_ini_hooks_lock);
  ini_hooks_store() = std::move(replacement);
}

IniAccessor::IniAccessor(std::wstring path, std::uint32_t access) : AccessorBase(access), path_(std::move(path)) {
  log::Stream(log::level::debug, QEL_SITE) << "ini accessor for file " << path_ << " created";
}

IniAccessor::~IniAccessor() {
  log::Stream(log::level::debug, QEL_SITE) << "ini accessor for file " << path_ << " deleted";
  releaseWatch();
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
// Mended too: a stamp was trusted as soon as it was seen twice, so an edit in place within the
// file time's grain that kept the size was never read by an unwatched store. A stamp is trusted
// only when it was taken at least the coarsest grain after the file's last write (later writes
// must then carry a later time), as version control tools treat a "racy" timestamp.
IniAccessor::Records IniAccessor::refreshFromFile(detail::locked_ini_file& file, bool force, bool write) {
  const std::optional<file_stamp> now = file.stamp();
  if (!now) return {};
  if (!force && *now == last_seen_ && trusted_) return {};
  const file_look look = settledLook(file, *now);
  if (!look.settled) return keepUnsettled(look, write);
  Records records = reloadContent(look);
  last_seen_ = look.stamp;
  trusted_ = look.read_at >= look.stamp.write_time + ticks(kCoarsestGrain);
  stale_ = false;
  return records;
}

// Mended: a save over another program's half-written file (most rewrite in place: truncate,
// write, close, and no lock) lost the rest of its content, which went into the replaced file,
// and a reload took the half for the file, reporting its other keys removed. A look that finds
// the file unfinished or changing is taken again after a wait, a bounded number of times.
IniAccessor::file_look IniAccessor::settledLook(detail::locked_ini_file& file, file_stamp stamp) const {
  file_look look;
  for (std::size_t waited = 0;; ++waited) {
    look.bytes = detail::get_file_content(file.get());
    look.read_at = now_ticks();
    look.hash = XXH64(look.bytes.data(), look.bytes.size(), 0);
    look.stamp = stamp;
    const std::optional<file_stamp> after = file.stamp();
    const bool steady = after && *after == stamp && !file.replaced();
    look.settled =
        steady && (!looksUnfinished(look, file.created()) || age_of(stamp, look.read_at) >= ticks(kFinishedAfter));
    if (look.settled || waited == std::size(kSettleWaits)) return look;
    settle_wait(kSettleWaits[waited]);
    if (file.replaced()) file.reopen();
    const std::optional<file_stamp> again = file.stamp();
    if (again) stamp = *again;
  }
}

// Cut within a line, or emptied after it held keys (not made empty by our own open); never the
// bytes already held.
bool IniAccessor::looksUnfinished(const file_look& look, bool created) const {
  if (look.hash == content_hash_.load()) return false;
  if (look.bytes.empty()) return !created && holds_keys(model_.root);
  return ini::ends_within_line(look.bytes.data(), look.bytes.data() + look.bytes.size());
}

// Still being written: never saved over; a reload keeps what it had (no removals reported) and
// the next read looks again; with nothing loaded yet, the read fails rather than answer missing.
IniAccessor::Records IniAccessor::keepUnsettled(const file_look& look, bool write) {
  trusted_ = false;
  stale_ = true;
  const std::wstring what = look.bytes.empty() ? L"it was emptied" : L"it ends within a line or changed while read";
  if (write)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_SHARING_VIOLATION),
                            L"ini file '{}' is not saved over: another program is still writing it ({})", path_, what);
  if (content_hash_.load() == 0)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_SHARING_VIOLATION),
                            L"ini file '{}' is not read: another program is still writing it ({})", path_, what);
  log::Stream(log::level::debug, QEL_SITE)
      << "ini file " << path_ << " is still being written by another program; what was read before stays";
  return {};
}

IniAccessor::Records IniAccessor::reloadContent(const file_look& look) {
  if (look.hash == content_hash_.load()) return {};
  ini::IniFile before = model_;
  ini::ParseLoss loss;
  model_.Parse(look.bytes, &loss);
  content_hash_.store(look.hash);
  if (loss)
    log::Stream(log::level::warning, QEL_SITE) << "ini file " << path_ << ": line " << loss.line << " " << loss.what
                                               << "; the file is read as far as it is understood and not written";
  load_loss_ = std::move(loss);
  if (auto parsed = current_ini_hooks().parsed) parsed();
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

// Mended: a write saved over a file of which the load had dropped or replaced text (a UTF-16
// file without its mark, a byte that is not UTF-8, lines it did not understand), so that other
// programs' keys and bytes were lost.
void IniAccessor::refuseLossySave() const {
  if (!load_loss_) return;
  throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_DATA),
                          L"ini file '{}' is not written: its line {} {}", path_, load_loss_.line,
                          root::to_wide(load_loss_.what));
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
  load_loss_ = {};
  // Not yet compared: another writer may have replaced the file since our rename.
  trusted_ = false;
  const std::optional<file_stamp> saved = detail::locked_ini_file::stamp_at(path_);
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
  trusted_ = false;
  content_hash_.store(0);
  load_loss_ = {};
  stale_ = false;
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
      detail::locked_ini_file file(path_, false);
      reports_.queue(refreshFromFile(file, force, false));
    });
  } catch (...) {
    deliverQueued();
    throw;
  }
  deliverQueued();
}

// The records are queued under the model lock, in the order they were worked out: what the
// refresh found (the file's, reported even when the write then fails), then the write's own.
template <typename F>
void IniAccessor::lockedWrite(F&& change) {
  try {
    guarded(true, [&] {
      std::unique_lock lock(model_lock_);
      detail::locked_ini_file file(path_, true);
      Records records = refreshFromFile(file, true, true);
      try {
        refuseLossySave();
        // Mended: a failed save left the unsaved change in the model, which watched reads served.
        ini::IniFile saved = model_;
        try {
          Records own = change();
          writeToFile();
          records.insert(records.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
        } catch (...) {
          model_ = std::move(saved);
          throw;
        }
      } catch (...) {
        reports_.queue(std::move(records));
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
  // A watched store whose last refresh failed, or met a file still being written, reads the
  // file again: its model is not the file's.
  const bool stale = stale_;
  if (first_load_ || !registered || stale) readRefresh(stale);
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
  const std::wstring text = settings_lite::to_value_text(value);
  check_value_text(clean_key, text);
  startFileWatcherIfNeeded();
  lockedWrite([&] {
    Value old;
    if (notify)
      if (const auto* node = ini::IniFile::Node::find_section(model_.root, name, L"."))
        if (const auto found = node->values.find(clean_key); found != node->values.end()) old = Value(found->second);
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
    if (!saved.known || detail::locked_ini_file::identity_at(path_) != saved) {
      failure_logged_ = true;
      log::Stream(log::level::warning, QEL_SITE) << "detected file " << path_ << " as deleted or renamed";
    }
  }
  try {
    readRefresh(true);
  } catch (...) {
    stale_ = true;
    throw;
  }
}

}  // namespace qel::settings_accessor
