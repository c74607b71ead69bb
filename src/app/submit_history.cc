#include "app/submit_history.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "app/escaped_name.h"
#include "app/globals.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/file_errors.h"
#include "root/files.h"
#include "root/format.h"
#include "root/paths.h"
#include "root/random.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {
namespace p = qel::platform;

constexpr std::int64_t ticks_per_day = 864'000'000'000;
constexpr std::size_t kMaxLoggedBadLines = 20;

#define QEL_SITE QEL_LOG_SITE("bug_report", "8A5FF1F9")

bool is_failure(SubmitState state) {
  return state == SubmitState::LocalError || state == SubmitState::SubmitError || state == SubmitState::UnknownAnswer;
}

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool is_latin1(wchar_t c) { return static_cast<std::uint32_t>(c) <= 0xFF; }

// The fields of a line as a stream's getline at '|' reads them: an empty field between two '|'
// counts, nothing after a trailing '|' does.
std::vector<std::wstring> split_fields(std::wstring_view line) {
  std::vector<std::wstring> fields;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t bar = std::min(line.find(L'|', start), line.size());
    fields.emplace_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  return fields;
}

// A field that is missing reads as empty, which no number conversion accepts.
const std::wstring& field_at(const std::vector<std::wstring>& fields, std::size_t index) {
  static const std::wstring missing;
  return index < fields.size() ? fields[index] : missing;
}

// A 32-bit state number. Saves write it unsigned, so the conversion takes the whole unsigned
// range as well as the negative numbers a signed conversion gives.
std::uint32_t state_number(const std::wstring& field) {
  const long long value = std::stoll(field);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max())
    throw std::out_of_range("state number out of range");
  return static_cast<std::uint32_t>(value);
}

// A name is written byte for byte (each character U+0001 to U+00FF as the byte of its value),
// as the file always held names, when that reads back as the same name: not empty, not all
// digits (the older line form), without '|', CR or LF, and not starting with the escape mark.
// Every other name (characters above U+00FF, the U+DC80-U+DCFF of file names that are not
// UTF-8, and the names above) is written in its escaped form (app/escaped_name.h).
bool is_plain_char(wchar_t c) { return c != L'\0' && is_latin1(c) && c != L'|' && c != L'\r' && c != L'\n'; }

bool is_plain_name(const std::wstring& name) {
  if (name.empty() || name.front() == kEscapeMark || std::all_of(name.begin(), name.end(), is_digit)) return false;
  return std::all_of(name.begin(), name.end(), is_plain_char);
}

std::string encode_name(const std::wstring& name) {
  if (!is_plain_name(name)) return EscapeName(name);
  std::string bytes;
  for (const wchar_t c : name) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Each byte is the character of its value.
std::wstring decode_line(std::string_view bytes) {
  std::wstring line;
  line.reserve(bytes.size());
  for (const char c : bytes) line.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return line;
}

// Lines end at '\n' (a last line without one counts); the CR of a CR LF is dropped, since Linux
// has no text mode that would drop it.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads at most `limit` + 1 bytes, so that a file grown past the limit since its size was
// taken is still noticed.
std::string read_bounded(p::HANDLE file, std::size_t limit) {
  std::string content;
  std::string piece(1 << 16, '\0');
  p::DWORD got = 0;
  do {
    const std::size_t wanted = std::min(piece.size(), limit + 1 - content.size());
    if (!p::ReadFile(file, piece.data(), static_cast<p::DWORD>(wanted), &got, nullptr))
      exceptions::throw_last_error("Status file exists and failed to read");
    content.append(piece.data(), got);
  } while (got == piece.size() && content.size() <= limit);
  if (content.size() > limit) throw exceptions::error("Status file is larger than {} bytes", limit);
  return content;
}

// A line as it goes to the log: cut, so that a garbage file cannot make huge log records.
std::wstring loggable_line(const std::wstring& line) {
  constexpr std::size_t kShown = 200;
  if (line.size() <= kShown) return line;
  return line.substr(0, kShown) + L"... (" + std::to_wstring(line.size()) + L" characters)";
}

}  // namespace

namespace {
std::atomic<std::int64_t> fixed_now{0};
std::atomic<bool> clock_fixed{false};
}  // namespace

std::int64_t CurrentTicks() {
  if (clock_fixed.load()) return fixed_now.load();
  p::FILETIME now{};
  p::GetSystemTimeAsFileTime(&now);
  return p::filetime_to_unix_ticks(now);
}

#if QEL_TEST_HOOKS
namespace testing {
void set_current_ticks(std::optional<std::int64_t> ticks) {
  fixed_now = ticks.value_or(0);
  clock_fixed = ticks.has_value();
}
}  // namespace testing
#endif  // QEL_TEST_HOOKS

bool IsFinalState(SubmitState state) {
  return state == SubmitState::Sent || state == SubmitState::NotWanted || state == SubmitState::Empty;
}

HistoryState JudgeHistory(const std::vector<StatusRecord>& history, std::int32_t max_failures) {
  if (history.empty()) return HistoryState::MayRetry;
  if (IsFinalState(history.back().state)) return HistoryState::Done;
  std::int32_t failures = 0;
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (IsFinalState(record->state)) return HistoryState::MayRetry;
    if (is_failure(record->state)) ++failures;
    if (failures >= max_failures) return HistoryState::TooManyFailures;
  }
  return HistoryState::MayRetry;
}

PayloadSubmitStateManager::PayloadSubmitStateManager()
    : legacy_states_{{0, SubmitState::LocalError}, {1, SubmitState::Sent},        {2, SubmitState::NotWanted},
                     {3, SubmitState::Sent},       {4, SubmitState::SubmitError}, {5, SubmitState::Sent},
                     {6, SubmitState::Empty}} {}

PayloadSubmitStateManager::~PayloadSubmitStateManager() {
  if (modified_)
    log::Stream(log::level::warning, QEL_SITE) << "Destroying modified PayloadSubmitStateManager without saving.";
}

// Moves never allocate: the constructor takes the source's legacy table, the assignment swaps
// the two (equal) tables.
PayloadSubmitStateManager::PayloadSubmitStateManager(PayloadSubmitStateManager&& other) noexcept
    : records_(std::exchange(other.records_, {})),
      load_failed_(other.load_failed_),
      modified_(std::exchange(other.modified_, false)),
      daily_count_(other.daily_count_),
      future_records_(other.future_records_),
      save_each_record_(other.save_each_record_),
      save_failed_(other.save_failed_),
      save_error_(other.save_error_),
      savable_checked_(other.savable_checked_),
      legacy_states_(std::move(other.legacy_states_)) {}

PayloadSubmitStateManager& PayloadSubmitStateManager::operator=(PayloadSubmitStateManager&& other) noexcept {
  if (this == &other) return *this;
  records_ = std::exchange(other.records_, {});
  load_failed_ = other.load_failed_;
  modified_ = std::exchange(other.modified_, false);
  daily_count_ = other.daily_count_;
  future_records_ = other.future_records_;
  save_each_record_ = other.save_each_record_;
  save_failed_ = other.save_failed_;
  save_error_ = other.save_error_;
  savable_checked_ = other.savable_checked_;
  legacy_states_.swap(other.legacy_states_);
  return *this;
}

std::wstring PayloadSubmitStateManager::GetStatusFilePath() {
  return root::path_join(Globals::Instance().logpath, L"BugReport.status");
}

std::vector<StatusRecord> PayloadSubmitStateManager::GetHistory(std::int32_t type, const std::wstring& name) const {
  const auto found = records_.find({type, name});
  return found == records_.end() ? std::vector<StatusRecord>{} : found->second;
}

void PayloadSubmitStateManager::Record(std::int32_t type, const std::wstring& name, SubmitState state) {
  const std::int64_t now = CurrentTicks();
  modified_ = true;
  auto [entry, created] = records_.try_emplace({type, name});
  if (created) ++daily_count_;
  entry->second.push_back({now, state});
  if (save_each_record_ && !save_failed_) Save();
}

// Mended: a record dated in the future counted as recent until the clock passed it, so a clock
// set back by a year held the daily limit (and the retry intervals) for a year.
// Mended: a record mended from the future was taken as made now, which is later than a file
// written again since that record truly was made, so the new file was "already reported" (a
// rewritten dump never sent, a request written again deleted with its queued file unsent). Such
// a record cannot be ordered against the file's last write: it is placed just before it.
std::int64_t PayloadSubmitStateManager::NotLaterThanNow(std::int64_t time, const key& record_key) {
  const std::int64_t now = CurrentTicks();
  if (time <= now || time - now <= kFutureTolerance) return time;
  ++future_records_;
  if (record_key.first != kDumpType && record_key.first != kQueuedSubmitType) return now;
  try {
    const std::int64_t written =
        p::filetime_to_unix_ticks(p::u64_to_filetime(files::get_last_write_time(record_key.second)));
    return std::min(now, written) - 1;
  } catch (const exceptions::error&) {
    return now;  // no file, nothing to order against
  }
}

void PayloadSubmitStateManager::CountIfRecent(std::int64_t time) {
  // now - time < one day, without overflowing for any time the file holds
  if (time > CurrentTicks() - ticks_per_day) ++daily_count_;
}

void PayloadSubmitStateManager::ParseCurrentForm(const key& line_key, const std::vector<std::wstring>& fields) {
  std::vector<StatusRecord>& records = records_[line_key];
  records.clear();
  for (std::size_t i = 2; i < fields.size(); i += 2) {
    const std::int64_t time = NotLaterThanNow(std::stoll(fields[i]), line_key);
    records.push_back({time, static_cast<SubmitState>(state_number(field_at(fields, i + 1)))});
    CountIfRecent(time);
  }
}

void PayloadSubmitStateManager::ParseLegacyForm(std::int32_t type, const std::vector<std::wstring>& fields) {
  const std::uint32_t legacy = state_number(field_at(fields, 2));
  std::wstring name = field_at(fields, 3);
  constexpr std::wstring_view suffix = L".status";
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  const std::int64_t time = NotLaterThanNow(std::stoll(field_at(fields, 1)), {type, name});
  const auto mapped = legacy_states_.find(legacy);
  records_[{type, name}] = {{time, mapped == legacy_states_.end() ? SubmitState::Sent : mapped->second}};
  CountIfRecent(time);
}

void PayloadSubmitStateManager::ParseLine(const std::wstring& line) {
  const std::vector<std::wstring> fields = split_fields(line);
  const std::int32_t type = std::stoi(field_at(fields, 0));
  const std::wstring& second = field_at(fields, 1);
  if (std::all_of(second.begin(), second.end(), is_digit)) return ParseLegacyForm(type, fields);
  ParseCurrentForm({type, UnescapeName(second)}, fields);
}

void PayloadSubmitStateManager::ReadStatusFile(const std::wstring& path) {
  // Mended: the file is read only when it is a plain file; through a link the program, usually
  // run as root, would read (and log lines of) whatever the link names. The link is not
  // followed and the kind is read from the open handle, so a swap between check and open fails.
  files::handle_holder file = files::open_plain_file(
      path, p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, p::FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) throw exceptions::error("Status file exists and failed to open");
  const std::int64_t size = files::get_file_size(file.get());
  if (size == 0) throw exceptions::error("Status file exists and is empty");
  // Mended: a file of any size was read whole and every bad line logged whole; a garbage file
  // took minutes and gigabytes, and its log lines rotated all earlier history away.
  if (static_cast<std::uint64_t>(size) > kMaxStatusFileSize)
    throw exceptions::error("Status file is larger than {} bytes", kMaxStatusFileSize);
  const std::string content = read_bounded(file.get(), kMaxStatusFileSize);
  std::size_t bad_lines = 0;
  for (const std::string_view bytes : split_lines(content)) {
    const std::wstring line = decode_line(bytes);
    try {
      ParseLine(line);
    } catch (const std::exception& e) {
      if (++bad_lines <= kMaxLoggedBadLines)
        log::Stream(log::level::error, QEL_SITE)
            << "Failed to parse line '" << loggable_line(line) << "' from status file" << e;
      load_failed_ = true;
    }
  }
  if (bad_lines > kMaxLoggedBadLines)
    log::Stream(log::level::error, QEL_SITE)
        << (bad_lines - kMaxLoggedBadLines) << " more lines of the status file failed to parse";
}

bool PayloadSubmitStateManager::Load() {
  records_.clear();
  daily_count_ = 0;
  future_records_ = 0;
  save_failed_ = false;
  save_error_ = 0;
  savable_checked_ = false;
  const std::wstring path = GetStatusFilePath();
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY)) {
    log::Stream(log::level::info, QEL_SITE)
        << "Status file '" << path << "' does not exist. Supposing this is the first submit";
    return false;
  }
  try {
    ReadStatusFile(path);
  } catch (const std::exception& e) {
    log::Stream(log::level::error, QEL_SITE)
        << "Status file '" << path << "' contains errors and cannot be parsed" << e;
    load_failed_ = true;
    return false;
  }
  if (future_records_ != 0) {
    log::Stream(log::level::notice, QEL_SITE)
        << future_records_ << " records of the status file are dated in the future; they count as made now";
    // Kept as now by the next save, so that they stop counting a day (or two hours) from now. A
    // file that was not read whole is left for a record of this run to replace, as before.
    if (!load_failed_) modified_ = true;
  }
  return !load_failed_;
}

std::string PayloadSubmitStateManager::Serialize() const {
  std::string content;
  for (const auto& [line_key, records] : records_) {
    if (records.empty()) continue;
    content += std::to_string(line_key.first) + '|' + encode_name(line_key.second);
    for (const StatusRecord& record : records)
      content += '|' + std::to_string(record.time) + '|' + std::to_string(static_cast<std::uint32_t>(record.state));
    content += "\r\n";
  }
  return content;
}

// Mended: the file is no longer truncated in place, which lost the whole history when a write
// failed, and every write is checked instead of reporting a failed save as a success.
bool PayloadSubmitStateManager::Save() {
  const std::wstring path = GetStatusFilePath();
  try {
    const std::string content = Serialize();
    if (!files::try_replace_file_content(path, content.data(), content.size())) {
      const p::DWORD error = p::GetLastError();
      log::Stream(log::level::error, QEL_SITE) << "Failed to open '" << path << "' for saving due to error: " << error;
      return FailSave(error);
    }
  } catch (const exceptions::error& e) {
    log::Stream(log::level::error, QEL_SITE) << "Failed to save submit state: " << e;
    return FailSave(static_cast<std::uint32_t>(e.code()));
  } catch (const std::exception& e) {
    log::Stream(log::level::error, QEL_SITE) << "Failed to save submit state: " << e;
    return FailSave(p::ERROR_WRITE_FAULT);
  }
  modified_ = false;
  return true;
}

bool PayloadSubmitStateManager::FailSave(std::uint32_t error) {
  save_failed_ = true;
  save_error_ = error;
  return false;
}

bool PayloadSubmitStateManager::EnsureSavable() {
  if (savable_checked_) return !save_failed_;
  savable_checked_ = true;
  const bool any_record =
      std::any_of(records_.begin(), records_.end(), [](const auto& entry) { return !entry.second.empty(); });
  // An empty file would not load again, and a file that failed to load is not replaced yet.
  if (any_record && !load_failed_) return Save();
  const std::wstring path = GetStatusFilePath();
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  if (attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FailSave(p::ERROR_ACCESS_DENIED);  // no file can be renamed over a folder
  const std::wstring probe = path + L"." + root::to_wide(root::format("{:016x}", root::random64())) + L".probe";
  files::handle_holder file(p::CreateFileW(probe.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW,
                                           p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid()) {
    const p::DWORD error = p::GetLastError();
    log::Stream(log::level::error, QEL_SITE) << "Failed to open '" << path << "' for saving due to error: " << error;
    return FailSave(error);
  }
  return true;
}

}  // namespace qel::bugreport
