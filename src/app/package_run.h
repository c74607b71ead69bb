// The run of one package type: build the type's payloads, let each decide whether it is due,
// submit the due ones one after the other and fold their outcomes into one result; and the
// client-side gate that decides whether this installation reports at all in this run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/globals.h"
#include "app/payload.h"
#include "qel_test_hooks.h"
#include "settings/settings_interface.h"

namespace qel::crashguard {
class DumpFinder;
}

namespace qel::bugreport {

// Larger numbers win when results are folded. 6 is reserved: nothing produces it.
enum class SubmitResult : std::int32_t {
  NothingToSubmit = 1,
  Submitted = 2,
  SkippedTooLarge = 3,
  SkippedTooOld = 4,
  SkippedRetryLater = 5,
  RefusedByService = 7,
  SubmitFailed = 8,
};

// What main hands to the run of one type; it lives for that type only.
struct PackageTypeContext {
  PackageType type = PackageType::Dumps;
  settings::SettingsModuleInterface settings;
};

using PayloadList = std::vector<std::unique_ptr<Payload>>;

// Where each package type gets its payloads. An empty entry builds no payload, so its type ends
// with NothingToSubmit (tests replace the table).
struct PayloadBuilders {
  // The dump payloads of the finder's folder that match `filter`.
  std::function<PayloadList(const crashguard::DumpFinder& finder, const std::wstring& filter)> dumps;
  // The log collection (report: the report flavour) with its file filter set when not empty.
  std::function<std::unique_ptr<Payload>(bool report, const std::wstring& filter)> log_collection;
  std::function<PayloadList()> perf_traces;
  std::function<PayloadList()> queued_submits;
};

// The larger of the two (plain numeric maximum).
SubmitResult Fold(SubmitResult so_far, SubmitResult next);
// The result of a payload skipped by its readiness (1 to 5).
SubmitResult SkipResult(PayloadReadiness readiness);

SubmitResult RunPackageType(PackageTypeContext& context);
SubmitResult SubmitDumps(bool force, const std::wstring& filter);
SubmitResult SubmitLogs(bool force, bool report, const std::wstring& filter);
SubmitResult SubmitPerfTraces(bool force);
SubmitResult SubmitQueuedSubmits(bool force);
SubmitResult SubmitPayload(Payload& payload, bool force);

// The client-side gate: the community switch, then the reporting fraction and the identifier.
bool IsAllowedToSend(PackageTypeContext& context, PackageType type);

// The hexadecimal number after the last '-' of an installation identifier; 0 when there is
// none or it cannot be read.
std::uint64_t IdentifierNumber(const std::wstring& guid);

const PayloadBuilders& GetPayloadBuilders();

#if QEL_TEST_HOOKS
namespace testing {
// Replaces the table; returns the one before.
PayloadBuilders set_payload_builders(PayloadBuilders builders);
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::bugreport
