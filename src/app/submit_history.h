// The submit history: every attempt to submit each payload, kept in memory for the run and in
// the text file "BugReport.status" between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_test_hooks.h"

namespace qel::bugreport {

// Stored in the status file: the values are fixed.
enum class SubmitState : std::uint32_t {
  Sent = 0,
  Postponed = 1,
  NotWanted = 2,
  LocalError = 3,
  SubmitError = 4,
  UnknownAnswer = 5,
  Empty = 6,
};

struct StatusRecord {
  std::int64_t time = 0;  // 100-ns ticks since 1970-01-01 UTC
  SubmitState state = SubmitState::Sent;
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

// The system clock as 100-ns ticks since 1970, the unit of histories and of contents' times.
std::int64_t CurrentTicks();

#if QEL_TEST_HOOKS
namespace testing {
// Test hook: CurrentTicks answers `ticks` until it is called again with nullopt.
void set_current_ticks(std::optional<std::int64_t> ticks);
}  // namespace testing
#endif  // QEL_TEST_HOOKS

// Sent, NotWanted and Empty: outcomes after which a payload is not offered again.
bool IsFinalState(SubmitState state);

enum class HistoryState : std::uint32_t { MayRetry = 0, Done = 1, TooManyFailures = 2 };

// Judges a history, oldest record first: Done when the newest record is final (Sent, NotWanted,
// Empty); TooManyFailures when `max_failures` failures (LocalError, SubmitError, UnknownAnswer)
// happened since the last final record; MayRetry otherwise. Postponements never count.
HistoryState JudgeHistory(const std::vector<StatusRecord>& history, std::int32_t max_failures);

class PayloadSubmitStateManager {
 public:
  // No real history comes near it: a line per payload of a few dozen bytes.
  static constexpr std::size_t kMaxStatusFileSize = 16 << 20;
  // A record dated later than now by more than this (a clock set back, or fast when the record
  // was made) counts as made now: left as it was, it would hold the daily limit and the retry
  // intervals until the clock passed it.
  static constexpr std::int64_t kFutureTolerance = 10 * 60 * 10'000'000LL;  // ten minutes
  // The payload types whose names are the paths of files written again under the same name.
  static constexpr std::int32_t kDumpType = 1;
  static constexpr std::int32_t kQueuedSubmitType = 3;

  PayloadSubmitStateManager();
  // Warns "Destroying modified PayloadSubmitStateManager without saving." when records are
  // unsaved; the file is not written.
  ~PayloadSubmitStateManager();
  // The source is left empty and unmodified, so that it never warns; a moved-from manager may
  // only be destroyed or assigned to.
  PayloadSubmitStateManager(PayloadSubmitStateManager&& other) noexcept;
  PayloadSubmitStateManager& operator=(PayloadSubmitStateManager&& other) noexcept;

  // Replaces the history by the status file's content; true only when the file existed and
  // every line parsed. A record time later than now (beyond kFutureTolerance) is taken as now
  // (for a dump or a queued submit whose file exists, as one tick before the file's last write
  // when that is earlier: the file may have been written again after the record was truly made,
  // and is sent once more rather than taken as reported) and, when the whole file was read, the
  // history counts as modified, so that the next save keeps that time. Each byte is the character of its value; a
  // trailing CR is dropped; a name field that starts with '*' is an escaped name (see Save). A symbolic link or a
  // special file in the file's place counts as a file that cannot be opened (decided on the open handle); a file above
  // kMaxStatusFileSize is refused whole. A bad line is logged cut to 200 characters, and only the first 20 bad lines
  // are logged one by one.
  bool Load();
  // Writes the whole history to a new file beside the status file and renames it over the old
  // one, so that a failed save leaves the old file as it was; true when it was written. On
  // failure the modified flag stays set and SaveFailed answers true until the next Load. Every
  // name reads back as it was: byte for byte when that is unambiguous, else escaped ('*', then
  // printable ASCII as it is and any other character as '%<hexadecimal code>;').
  bool Save();
  // Whether the history can be saved, asked before anything is offered: a history read whole
  // is saved once (which also keeps the times Load took as now); an empty one, or one whose file
  // could not be read (and must not be replaced by what little was read), is probed by making
  // and removing a file beside the status file. Asked once per Load; a failure counts as a
  // failed save.
  bool EnsureSavable();
  // Every record is saved as it is made, so that a run that ends part-way keeps what it did.
  // Off by default (the program's run switches it on); after a failed save no record saves.
  void SaveEachRecord(bool on) { save_each_record_ = on; }
  // A save (or EnsureSavable) failed since the last Load; SaveError gives the system's code.
  bool SaveFailed() const { return save_failed_; }
  std::uint32_t SaveError() const { return save_error_; }
  using key = std::pair<std::int32_t, std::wstring>;

  // A copy of the key's records, oldest first; empty when the key has none.
  std::vector<StatusRecord> GetHistory(std::int32_t type, const std::wstring& name) const;
  // The whole history, by key.
  const std::map<key, std::vector<StatusRecord>>& Records() const { return records_; }
  // Appends {now, state} to the key's records (the payload base records through this).
  void Record(std::int32_t type, const std::wstring& name, SubmitState state);

  std::uint32_t GetDailyCount() const { return daily_count_; }
  bool IsLoadFailed() const { return load_failed_; }
  bool IsModified() const { return modified_; }

  // The status file: the options' log folder joined with "BugReport.status" ('/' inserted
  // unless the folder is empty or ends with '\' or '/').
  static std::wstring GetStatusFilePath();

 private:
  void ReadStatusFile(const std::wstring& path);
  void ParseLine(const std::wstring& line);
  void ParseCurrentForm(const key& line_key, const std::vector<std::wstring>& fields);
  void ParseLegacyForm(std::int32_t type, const std::vector<std::wstring>& fields);
  void CountIfRecent(std::int64_t time);
  std::int64_t NotLaterThanNow(std::int64_t time, const key& record_key);
  bool FailSave(std::uint32_t error);
  std::string Serialize() const;

  std::map<key, std::vector<StatusRecord>> records_;
  bool load_failed_ = false;
  bool modified_ = false;
  std::uint32_t daily_count_ = 0;
  // Records of the last Load dated later than now, which it took as made now.
  std::size_t future_records_ = 0;
  bool save_each_record_ = false;
  bool save_failed_ = false;
  std::uint32_t save_error_ = 0;
  bool savable_checked_ = false;
  // The older line form's state numbers: 0 to 3, 1 to 0, 2 to 2, 3 to 0, 4 to 4, 5 to 0, 6 to 6.
  std::map<std::uint32_t, SubmitState> legacy_states_;
};

}  // namespace qel::bugreport
