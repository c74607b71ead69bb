/*
 * Decides whether a log collection is due, gathers its files and sends them. CheckReadiness
 * fetches the outcomes recorded under Name() and leaves the verdict to judge_logs_history, unless
 * the caller forces the sending. Submit fills `files` and hands a copy to SubmitLogsMetadata,
 * which sends through the payload's own SubmitToServer. Report texts are missing from that copy,
 * because PrepareContents appends them to `files` only later.
 */
#include "app/payloads/log_payload.h"

#include <algorithm>

#include "app/globals.h"
#include "app/payload_metadata.h"
#include "app/payloads/log_collection.h"
#include "app/payloads/report_texts.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "0C6D4A97")

// In 100-ns ticks: 604,800 seconds times 10,000,000; two hours are 7,200 seconds in the same unit.
constexpr std::int64_t seven_days = 6'048'000'000'000;
constexpr std::int64_t two_hours = 72'000'000'000;
// MaxFailures() in the header returns its own literal 3; the two have to change together.
constexpr std::int32_t max_failures = 3;

log::LogStream Notice(const log::LogSite& site) { return log::Stream(log::level::notice, site); }

}  // namespace

bool SubmitLogsMetadata(Payload& payload, std::vector<FileInfo> files, log::LogSite site) {
  com::bexal::winqual::RwWinQualMetadata message;
  std::int64_t time = 0;
  payload.Timestamp(time);
  FillMetadata(MetadataBuilder{AvailableSettingsModule(), message}, std::move(files), payload.SubType(), time);
  // `site` is this function's own copy, so replacing its line for each statement leaves the
  // caller's untouched.
  const auto info = [&site](std::uint32_t line) {
    site.line = line;
    return log::Stream(log::level::info, site);
  };
  info(__LINE__) << "* Following logs submit metadata will be sent:";
  info(__LINE__) << "  - Product: " << message.product();
  info(__LINE__) << "  - Guid: " << message.guid();
  info(__LINE__) << "  - Type: " << static_cast<std::int32_t>(message.payload_type());
  info(__LINE__) << "  - Version: " << message.version();
  info(__LINE__) << "  - OS Version: " << message.os_version();
  info(__LINE__) << "  - Timestamp: " << message.timestamp();
  return payload.SubmitToServer(message.guid(), message.SerializeAsString());
}

namespace detail {

PayloadReadiness judge_logs_history(std::vector<StatusRecord> history, std::int64_t now) {
  // A record exactly seven days old still counts. Erasing keeps the order, so back() remains the
  // newest record.
  std::erase_if(history, [now](const StatusRecord& record) { return now - record.time > seven_days; });
  switch (JudgeHistory(history, max_failures)) {
    case HistoryState::Done:
      Notice(QEL_SITE) << "Regular log send interval not reached yet, skipping...";
      return PayloadReadiness::RetryLater;
    case HistoryState::TooManyFailures:
      Notice(QEL_SITE) << "Too many failures sending logs in this interval, skipping...";
      return PayloadReadiness::GivenUp;
    case HistoryState::MayRetry:
      // An empty history has no back() to read and is ready at once; a failure exactly two hours
      // old still waits.
      if (!history.empty() && now - history.back().time <= two_hours) {
        Notice(QEL_SITE) << "Retry interval not reached yet, skipping...";
        return PayloadReadiness::RetryLater;
      }
      return PayloadReadiness::ReadyToSend;
  }
  throw exceptions::fatal("Unsupported logs payload history state");
}

}  // namespace detail

LogsPayload::LogsPayload(bool report_flavour) : report(report_flavour), created(CurrentTicks()) {}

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

bool LogsPayload::Submit() {
  // Has to come first, since the metadata is filled from the list as it stands at the call below.
  CollectFiles();
  return SubmitLogsMetadata(*this, files, QEL_SITE);
}

}  // namespace qel::bugreport
