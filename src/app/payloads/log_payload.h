// The log collection payload of the package types "logs" and "report": the product's log,
// configuration and state files in one tar.gz body; "report" adds the generated texts about the
// machine. Sent at most once in seven days after a success; failures are retried after two hours
// and three failures within the seven days give it up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/payload.h"
#include "log/log_stream.h"

namespace qel::bugreport {

// The masks a log collection starts with; the "filter" option replaces them.
inline constexpr const wchar_t* kDefaultLogFileFilter =
    L"*.ini;*.log;*.log.1;*.log.old;*.xml;*.json;*.def;*.etl;*.bxlog;*.taskperflog.gz;license.*";

class LogsPayload final : public Payload {
 public:
  explicit LogsPayload(bool report);

  std::uint32_t TypeId() const override { return 2; }
  std::uint32_t SubType() const override { return report ? 102 : 100; }
  void Timestamp(std::int64_t& time) const override { time = created; }
  // "LogFiles" or "LogFilesWithReport", "-", the product number, "-", the version: the key of
  // the history, so a new product version starts a new one.
  std::wstring Name() const override;
  std::int32_t MaxFailures() const override { return 3; }
  bool Submit() override;
  PayloadReadiness CheckReadiness(bool force) override;
  // Adds the report texts when this is a report, after the service has asked for the body.
  void PrepareContents() override;

  // Fills the file list (see CollectLogFiles).
  void CollectFiles();
  // Appends the five report texts.
  void GenerateReports();

  bool report;
  std::int64_t created;  // 100-ns ticks since 1970
  std::wstring fileFilter = kDefaultLogFileFilter;
};

// The submission both log collections and performance traces make: the metadata filled for
// `payload` with `files`, logged at info level (statements at `site`, its line replaced),
// serialized and handed to SubmitToServer; true when the body was sent.
bool SubmitLogsMetadata(Payload& payload, std::vector<FileInfo> files, log::LogSite site);

namespace detail {
// The readiness of a log collection for its history (oldest first) at `now`, logging why it
// waits: records older than seven days are dropped, then a success holds it back, three failures
// give it up, and a failure less than two hours old makes it wait.
PayloadReadiness judge_logs_history(std::vector<StatusRecord> history, std::int64_t now);
}  // namespace detail

}  // namespace qel::bugreport
