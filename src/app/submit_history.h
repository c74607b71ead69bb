// The submit history: every attempt to submit each payload, kept in memory for the run and in
// the text file "BugReport.status" between runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
};

enum class HistoryState : std::uint32_t { MayRetry = 0, Done = 1, TooManyFailures = 2 };

class PayloadSubmitStateManager {
 public:
  PayloadSubmitStateManager();
  // Warns "Destroying modified PayloadSubmitStateManager without saving." when records are
  // unsaved; the file is not written.
  ~PayloadSubmitStateManager();
  PayloadSubmitStateManager(PayloadSubmitStateManager&&) noexcept;
  PayloadSubmitStateManager& operator=(PayloadSubmitStateManager&&) noexcept;

  // Replaces the history by the status file's content; true only when the file existed and
  // every line parsed.
  bool Load();
  // Writes the status file; true when it was written.
  bool Save();
  // A copy of the key's records, oldest first; empty when the key has none.
  std::vector<StatusRecord> GetHistory(std::int32_t type, const std::wstring& name) const;
  // Appends {now, state} to the key's records (the payload base records through this).
  void Record(std::int32_t type, const std::wstring& name, SubmitState state);

  std::uint32_t GetDailyCount() const { return daily_count_; }
  bool IsLoadFailed() const { return load_failed_; }
  bool IsModified() const { return modified_; }

  // The status file: the options' log folder joined with "BugReport.status".
  static std::wstring GetStatusFilePath();

 private:
  using key = std::pair<std::int32_t, std::wstring>;
  std::map<key, std::vector<StatusRecord>> records_;
  bool load_failed_ = false;
  bool modified_ = false;
  std::uint32_t daily_count_ = 0;
  std::map<std::uint32_t, SubmitState> legacy_states_;
};

}  // namespace qel::bugreport
