/*
 * Decides when a log collection is due and names it, so that its attempts can be found again in
 * the submit history. CheckReadiness looks up the records stored under the payload's type and name
 * and passes them with the current time to judge_logs_history, unless the run is forced. Gathering
 * files and appending report texts are left to shared helpers.
 */
#include "app/log_payload.h"

#include <algorithm>

#include "app/globals.h"
#include "app/log_collection.h"
#include "app/report_texts.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {

// Both spans are in ticks of 100 nanoseconds: 604,800 seconds times 10,000,000 gives the first
// value.
constexpr std::int64_t seven_days = 6'048'000'000'000;
constexpr std::int64_t two_hours = 72'000'000'000;
constexpr std::int32_t max_failures = 3;

log::LogStream Notice(std::uint32_t line) {
  return log::LogStream(log::GetLogger(), log::level::notice, log::make_site("bug_report", "0C6D4A97", line));
}

}  // namespace

namespace detail {

// Takes the history by value because it drops the records older than seven days before judging; a
// record exactly seven days old still counts.
PayloadReadiness judge_logs_history(std::vector<StatusRecord> history, std::int64_t now) {
  std::erase_if(history, [now](const StatusRecord& record) { return now - record.time > seven_days; });
  switch (JudgeHistory(history, max_failures)) {
    case HistoryState::Done:
      Notice(__LINE__) << "Regular log send interval not reached yet, skipping...";
      return PayloadReadiness::RetryLater;
    case HistoryState::TooManyFailures:
      Notice(__LINE__) << "Too many failures sending logs in this interval, skipping...";
      return PayloadReadiness::GivenUp;
    case HistoryState::MayRetry:
      // The last record is taken as the latest attempt. An attempt 90 minutes ago, or exactly two
      // hours ago, still waits; an empty history may send at once.
      if (!history.empty() && now - history.back().time <= two_hours) {
        Notice(__LINE__) << "Retry interval not reached yet, skipping...";
        return PayloadReadiness::RetryLater;
      }
      return PayloadReadiness::ReadyToSend;
  }
  throw exceptions::fatal("Unsupported logs payload history state");
}

}  // namespace detail

LogsPayload::LogsPayload(bool report_flavour) : report(report_flavour), created(CurrentTicks()) {}

// Product 15 and version 5.6 give LogFiles-15-5.6. The name is the history key, so a new version
// or the other flavour starts with its own history.
std::wstring LogsPayload::Name() const {
  const Globals& globals = Globals::Instance();
  return std::wstring(report ? L"LogFilesWithReport" : L"LogFiles") + L"-" + std::to_wstring(globals.product) + L"-" +
         root::to_wide(globals.version);
}

PayloadReadiness LogsPayload::CheckReadiness(bool force) {
  if (force) return PayloadReadiness::ReadyToSend;
  return detail::judge_logs_history(Globals::Instance().history.GetHistory(static_cast<std::int32_t>(TypeId()), Name()),
                                    CurrentTicks());
}

void LogsPayload::CollectFiles() { CollectLogFiles(*this, fileFilter); }

void LogsPayload::GenerateReports() { AppendReportTexts(files); }

void LogsPayload::PrepareContents() {
  if (report) GenerateReports();
  prepared = true;
}

// PROVISIONAL: the exchange with the service, the metadata and the deletions after a final
// outcome are the payload base's; until it has them nothing is sent or deleted here.
bool LogsPayload::SubmitToServer(const std::string&, const std::string&) { return false; }
bool LogsPayload::Submit() { return false; }
void LogsPayload::AfterSubmit() {}
void LogsPayload::Delete(const FileInfo&) {}

}  // namespace qel::bugreport
