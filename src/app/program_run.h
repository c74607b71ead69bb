// The whole run of the console program: command line, settings stores, crash guard, log,
// single-instance lock, submit history, every requested package type once, the closing report
// and the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "app/package_run.h"
#include "platform/windef.h"

namespace qel::bugreport {

// Per-type results and exit codes (one table).
namespace exit_code {
inline constexpr std::int32_t kNothingSent = 0;
inline constexpr std::int32_t kSkippedByGate = 1;
inline constexpr std::int32_t kRefusedByService = 2;
inline constexpr std::int32_t kSent = 3;
inline constexpr std::int32_t kFailed = 5;
inline constexpr std::int32_t kDailyLimit = 6;
inline constexpr std::int32_t kCommandLine = 8;
}  // namespace exit_code

// Submits counted today from which only a forced run or performance traces still send.
inline constexpr std::uint32_t kDailyLimit = 6;

// The per-type result of a type's SubmitResult; an unknown value is logged at fatal and fails.
std::int32_t TypeResult(SubmitResult result);

// The program: the exit code of the table above.
int RunProgram(int argc, const char* const argv[]);

// Points the settings service at the properties location and at the program folder's "Setup"
// (unless the command line named a defaults folder).
void ConfigureSettingsStores();
std::wstring GetLogFolder(bool rethrow);
// The folder and "BugReport.log".
std::wstring GetLogFilePath(const std::wstring& folder);
void SetUpLogging(bool rethrow);

// The machine-wide single-instance lock, owned once another instance has let it go; null, with a
// line on standard error, when it could not be opened or waited for: the run then ends with 5
// before anything is offered.
platform::HANDLE AcquireInstanceMutex();
void ReleaseInstanceMutex(platform::HANDLE mutex);

inline constexpr wchar_t kInstanceMutexName[] = L"Global\\BexalBugReport-F44FD5F2-ED43-485f-8A66-041B81E21AC2";

}  // namespace qel::bugreport
