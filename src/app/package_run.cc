/*
 * Turns one requested package type into payloads, offers each of them for submission and reduces
 * the outcomes to a single SubmitResult. RunPackageType picks the Submit function for the type,
 * which gets its payloads from a replaceable table of builders and passes them to SubmitPayload,
 * where readiness, sending and error recording happen. Results are combined by numeric maximum, so
 * the enumeration's order is part of the logic. IsAllowedToSend is a separate gate that nothing
 * here calls before submitting.
 */
#include "app/package_run.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "app/payloads/custody_payload.h"
#include "app/payloads/dump_payload.h"
#include "app/payloads/log_payload.h"
#include "app/payloads/perftrace_payload.h"
#include "crashguard/crash_guard_exception.h"
#include "crashguard/dump_finder.h"
#include "log/context.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/paths.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "8BAFB83D")

// The table the run uses: one builder per payload kind.
PayloadBuilders& builders() {
  // Built on first use and returned by reference, so a replacement made through
  // set_payload_builders is seen by every later lookup.
  static PayloadBuilders table{
      .dumps = [](const crashguard::DumpFinder& finder, const std::wstring& filter) {
        return CreateDumpPayloads(finder, filter);
      },
      .log_collection = [](bool report, const std::wstring& filter) -> std::unique_ptr<Payload> {
        auto payload = std::make_unique<LogsPayload>(report);
        // An empty filter is not assigned, so the payload keeps whatever filter it was built with.
        if (!filter.empty()) payload->fileFilter = filter;
        return payload;
      },
      .perf_traces = [] {
        PayloadList list;
        for (auto& trace : CreatePerfTracePayloads()) list.push_back(std::move(trace));
        return list;
      },
      .queued_submits = [] { return CreateCustodyPayloads(); },
  };
  return table;
}

// The log context of a payload: its whole name, or only the part after the last separator.
std::string ContextName(const std::wstring& name, bool file_part_only) {
  if (!file_part_only) return root::to_narrow(name);
  return root::to_narrow(files::get_file_name(name));
}

// Folds into `result` one payload at a time, so that an error part-way keeps what the earlier
// payloads gave.
void SubmitEach(PayloadList& payloads, bool force, bool file_part_only, SubmitResult& result) {
  for (const std::unique_ptr<Payload>& payload : payloads) {
    // A history that cannot be saved ends the run: nothing more is offered.
    if (Globals::Instance().history.SaveFailed()) return;
    // The string is a named local so that the pointer handed to the scope stays valid for as long
    // as the scope lives.
    const std::string name = ContextName(payload->Name(), file_part_only);
    log::context::ContextScope scope(name.c_str());
    result = Fold(result, SubmitPayload(*payload, force));
  }
}

// Tells apart the two failures a user can act on, a folder that does not exist and no folder
// configured; other codes are logged as numbers.
void LogFinderFailure(const crashguard::CrashGuardException& e, const std::wstring& folder) {
  switch (e.Code()) {
    case crashguard::kDumpFolderMissing:
      log::Stream(log::level::error, QEL_SITE) << "Dump directory does not exist: '" << folder << "'";
      break;
    case crashguard::kNoDumpFolder:
      log::Stream(log::level::error, QEL_SITE)
          << "Failed to create DumpManager: Dump directory not specified and cannot get dump settings from registry.";
      break;
    default:
      log::Stream(log::level::error, QEL_SITE) << "Failed to create DumpManager, error: " << e.Code();
  }
}

// Handles one dump folder. A finder that cannot be built counts as NothingToSubmit, the lowest
// result, so a bad folder never hides the outcome of another one.
SubmitResult SubmitFolderDumps(const std::wstring& folder, bool force, const std::wstring& filter) {
  std::unique_ptr<crashguard::DumpFinder> finder;
  try {
    finder = std::make_unique<crashguard::DumpFinder>(folder, L"qel");
  } catch (const crashguard::CrashGuardException& e) {
    LogFinderFailure(e, folder);
    return SubmitResult::NothingToSubmit;
  }
  // Declared outside the try block so that an error part-way still returns what the earlier
  // payloads gave.
  SubmitResult result = SubmitResult::NothingToSubmit;
  try {
    PayloadList payloads;
    if (GetPayloadBuilders().dumps) payloads = GetPayloadBuilders().dumps(*finder, filter);
    log::Stream(log::level::info, QEL_SITE) << "Found (" << payloads.size() << ") dumps to try to report";
    // Only the file part of each dump's name goes into the log context; the perf trace and queued
    // submit runs use the whole name.
    SubmitEach(payloads, force, true, result);
  } catch (const exceptions::error& e) {
    log::Stream(log::level::error, QEL_SITE) << "Dump upload failed with error: " << e.what();
  }
  return result;
}

}  // namespace

// One failure outweighs any number of successes: Submitted (2) followed by SubmitFailed (8) gives
// 8, and a later NothingToSubmit (1) leaves it at 8.
SubmitResult Fold(SubmitResult so_far, SubmitResult next) { return std::max(so_far, next); }

// GivenUp maps to SubmitFailed, so a payload that ran out of attempts still marks the whole run as
// failed, while AlreadyReported has no effect on the fold. ReadyToSend is not a skip and throws
// like an unknown value.
SubmitResult SkipResult(PayloadReadiness readiness) {
  switch (readiness) {
    case PayloadReadiness::AlreadyReported:
      return SubmitResult::NothingToSubmit;
    case PayloadReadiness::RetryLater:
      return SubmitResult::SkippedRetryLater;
    case PayloadReadiness::GivenUp:
      return SubmitResult::SubmitFailed;
    case PayloadReadiness::TooOld:
      return SubmitResult::SkippedTooOld;
    case PayloadReadiness::TooLarge:
      return SubmitResult::SkippedTooLarge;
    case PayloadReadiness::ReadyToSend:
      break;
  }
  throw exceptions::fatal("Unsupported PayloadReadiness: {}", static_cast<std::uint32_t>(readiness));
}

// Each case returns, so the throw at the end is reached only by a value outside the enumeration.
// The context name uses the type's number: Logs runs under PackageType_1. The force flag and the
// filter come from Globals; perf traces and queued submits take no filter.
SubmitResult RunPackageType(PackageTypeContext& context) {
  const std::string name = "PackageType_" + std::to_string(static_cast<std::uint32_t>(context.type));
  log::context::ContextScope scope(name.c_str());
  Globals& globals = Globals::Instance();
  const bool force = globals.force;
  switch (context.type) {
    case PackageType::Dumps:
      return SubmitDumps(force, globals.filter);
    case PackageType::Logs:
      return SubmitLogs(force, false, globals.filter);
    case PackageType::Report:
      return SubmitLogs(force, true, globals.filter);
    case PackageType::PerfTrace:
      return SubmitPerfTraces(force);
    case PackageType::Submits:
      return SubmitQueuedSubmits(force);
  }
  throw exceptions::fatal("Unsupported package type");
}

SubmitResult SubmitDumps(bool force, const std::wstring& filter) {
  SubmitResult result = SubmitResult::NothingToSubmit;
  // A copy: a payload's handling must not change the list being walked.
  const std::vector<std::wstring> folders = Globals::Instance().path;
  // With no folders the loop does nothing and the result stays NothingToSubmit.
  for (const std::wstring& folder : folders) result = Fold(result, SubmitFolderDumps(folder, force, filter));
  log::Stream(log::level::notice, QEL_SITE)
      << "Done submitting dumps with result: " << static_cast<std::int32_t>(result);
  return result;
}

// A log collection is a single payload, so there is nothing to fold. Both a missing builder and a
// builder that returns null end as NothingToSubmit.
SubmitResult SubmitLogs(bool force, bool report, const std::wstring& filter) {
  if (!GetPayloadBuilders().log_collection) return SubmitResult::NothingToSubmit;
  std::unique_ptr<Payload> payload = GetPayloadBuilders().log_collection(report, filter);
  if (!payload) return SubmitResult::NothingToSubmit;
  const std::string name = ContextName(payload->Name(), false);
  log::context::ContextScope scope(name.c_str());
  return SubmitPayload(*payload, force);
}

SubmitResult SubmitPerfTraces(bool force) {
  if (!GetPayloadBuilders().perf_traces) return SubmitResult::NothingToSubmit;
  PayloadList payloads = GetPayloadBuilders().perf_traces();
  SubmitResult result = SubmitResult::NothingToSubmit;
  SubmitEach(payloads, force, false, result);
  return result;
}

SubmitResult SubmitQueuedSubmits(bool force) {
  if (!GetPayloadBuilders().queued_submits) return SubmitResult::NothingToSubmit;
  PayloadList payloads = GetPayloadBuilders().queued_submits();
  SubmitResult result = SubmitResult::NothingToSubmit;
  SubmitEach(payloads, force, false, result);
  return result;
}

// Takes one payload from the readiness check to its result. Standard exceptions are recorded as
// LocalError and become SubmitFailed, so the caller goes on with the next payload. Anything else
// is recorded the same way but thrown on as a fatal exception, which the handlers here do not
// catch again.
SubmitResult SubmitPayload(Payload& payload, bool force) {
  try {
    const PayloadReadiness readiness = payload.CheckReadiness(force);
    SubmitResult result;
    if (readiness == PayloadReadiness::ReadyToSend) {
      if (payload.Submit()) {
        log::Stream(log::level::notice, QEL_SITE) << "Payload was successfully submitted";
        result = SubmitResult::Submitted;
      } else {
        log::Stream(log::level::notice, QEL_SITE) << "Payload was NOT submitted";
        // A body that changed while it was sent is recorded Postponed, but the service did not
        // refuse it: the run failed to send it.
        const bool refused = !payload.changedWhileSent && (payload.lastState == SubmitState::Postponed ||
                                                           payload.lastState == SubmitState::NotWanted);
        result = refused ? SubmitResult::RefusedByService : SubmitResult::SubmitFailed;
      }
    } else {
      const auto number = static_cast<std::uint32_t>(readiness);
      // Values above TooLarge get no notice; SkipResult throws for any value it does not list.
      if (number <= static_cast<std::uint32_t>(PayloadReadiness::TooLarge))
        log::Stream(log::level::notice, QEL_SITE) << "Payload was skipped due to readiness status: " << number;
      result = SkipResult(readiness);
    }
    // Runs after skipped payloads as well as after sent or failed ones, but not when an exception
    // was thrown before this point.
    payload.AfterSubmit();
    return result;
  } catch (const std::exception& e) {
    log::Stream(log::level::warning, QEL_SITE) << "Returnwire client couldn't be initialized" << e;
    payload.RecordSubmitState(SubmitState::LocalError);
    return SubmitResult::SubmitFailed;
  } catch (...) {
    log::Stream(log::level::fatal, QEL_SITE) << "Unknown failure in payload upload";
    payload.RecordSubmitState(SubmitState::LocalError);
    throw exceptions::fatal("Unknown exception has occurred");
  }
}

// For an identifier ending in -00A0 the result is 160. A last group that does not start with a
// hexadecimal digit leaves 0, which IsAllowedToSend treats as having no number.
std::uint64_t IdentifierNumber(const std::wstring& guid) {
  const std::size_t dash = guid.rfind(L'-');
  if (dash == std::wstring::npos || dash + 1 == guid.size()) return 0;
  std::wistringstream stream(guid.substr(dash + 1));
  std::uint64_t value = 0;
  stream >> std::hex >> value;
  return value;
}

bool IsAllowedToSend(PackageTypeContext& context, PackageType type) {
  context.settings.IsAvailable();
  if (context.settings.IsLoaded()) {
    // The default of 1 means that a missing property counts as switched on; only an explicit 0
    // stops the run here.
    const std::int32_t community =
        context.settings.Get()->GetPropertyOrDefault(L"wzcfg://settings/Common/PropertyCommunity", std::int32_t{1});
    if (community == 0) {
      log::Stream(log::level::info, QEL_SITE)
          << "Dump reporting (bexal! community) is set to OFF, will not attempt to send anything.";
      return false;
    }
  }
  Globals& globals = Globals::Instance();
  // Asked for before the sent flag is looked at, so the fraction is logged, and fixed for the run,
  // even when that flag decides.
  const std::int32_t fraction = globals.GetReportingFraction(type);
  log::Stream(log::level::info, QEL_SITE) << "Dump reporting fraction is: (" << fraction << ")";
  if (fraction == 1) return true;
  // Comes before the test for 0, so once sent is set the gate stays open even with a fraction of
  // 0.
  if (globals.sent) return true;
  // Must stay ahead of the modulo operations below, which would otherwise divide by zero.
  if (fraction == 0) return false;
  // The choice depends only on the identifier and the fraction, so an installation gets the same
  // answer in each run. With number 160, a fraction of 10 allows sending (remainder 0) and a
  // fraction of 7 does not (remainder 6).
  if (const std::uint64_t number = IdentifierNumber(globals.guid); number != 0)
    return number % static_cast<std::uint64_t>(static_cast<std::int64_t>(fraction)) == 0;
  // Without a usable number chance decides: a fraction of 7 lets about one call in seven through.
  // Comparing with 1 works because a fraction of 1 has already returned above.
  return std::rand() % fraction == 1;
}

const PayloadBuilders& GetPayloadBuilders() { return builders(); }

#if QEL_TEST_HOOKS
namespace testing {
// Hands back the previous table, so a test can restore it when it is done.
PayloadBuilders set_payload_builders(PayloadBuilders table) { return std::exchange(builders(), std::move(table)); }
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::bugreport
