// `bugreport_fault_runner <fault> <program arguments...>`: runs the program as `bugreport` does,
// with an in-memory settings module behind the settings accessor that throws at `<fault>`:
//   version-type-once    the log set-up's VersionType read, the first time only
//   version-type         the log set-up's VersionType read, every time
//   rpc-marshaling       the per-type EnableRpcMarshaling call
//   dump-size            the dumps type's DumpSizeToDeleteImmediately read, inside the type's run
//   status-save          every write of the status file from the second type's start on (the
//                        disk full): the creation of its new file fails
//   status-write         the same, at the writing of the new file's bytes
//   status-flush         the same, at the flush of the new file
//   status-rename        the same, at the rename of the new file over the old one
//   clock-next-day       not a failure: the history's clock reads a day and an hour ahead
//   lock-open            the single-instance lock cannot be opened (access denied)
//   lock-wait            a wait for the single-instance lock that another run holds fails (too
//                        many open files)
// Any other fault name exits with 99.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/program_run.h"
#include "app/static_init.h"
#include "app/submit_history.h"
#include "platform/ntldr.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "settings/testing/settings_double.h"

namespace {

[[maybe_unused]] const bool static_initialised = (qel::bugreport::RunStaticInitialisation(), true);

class FailingSettings final : public qel::settings::testing::SettingsDouble {
 public:
  explicit FailingSettings(std::string fault) : fault_(std::move(fault)) {}
  using SettingsDouble::GetProperty;
  using SettingsDouble::GetPropertyOrDefault;

  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) override {
    if (std::wstring(path).find(L"VersionType") != std::wstring::npos &&
        (fault_ == "version-type" || (fault_ == "version-type-once" && !thrown_))) {
      thrown_ = true;
      throw std::runtime_error("injected failure of the VersionType read");
    }
    return SettingsDouble::GetPropertyOrDefault(path, fallback);
  }
  std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) override {
    if (fault_ == "dump-size" && std::wstring(path).find(L"DumpSizeToDeleteImmediately") != std::wstring::npos)
      throw std::runtime_error("injected failure of the DumpSizeToDeleteImmediately read");
    return SettingsDouble::GetProperty(path, out);
  }
  // Called at the start of each type.
  void EnableRpcMarshaling(bool enable) override {
    if (fault_ == "rpc-marshaling") throw std::runtime_error("injected failure of EnableRpcMarshaling");
    if (const char* function = StatusSaveStep(); function != nullptr && ++types_ == 2)
      qel::platform::testing::inject_failure(function, qel::platform::ERROR_DISK_FULL, -1, "BugReport.status");
    SettingsDouble::EnableRpcMarshaling(enable);
  }

 private:
  // The layer function whose calls on the status file's new file fail, for the status faults.
  const char* StatusSaveStep() const {
    if (fault_ == "status-save") return "CreateFileW";
    if (fault_ == "status-write") return "WriteFile";
    if (fault_ == "status-flush") return "FlushFileBuffers";
    if (fault_ == "status-rename") return "MoveFileExW";
    return nullptr;
  }

  std::string fault_;
  bool thrown_ = false;
  int types_ = 0;
};

bool IsKnownFault(const char* fault) {
  for (const char* known : {"version-type-once", "version-type", "rpc-marshaling", "dump-size", "status-save",
                            "status-write", "status-flush", "status-rename", "clock-next-day", "lock-open",
                            "lock-wait"})
    if (std::strcmp(fault, known) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || !IsKnownFault(argv[1])) return 99;
  int code = 0;
  if (std::strcmp(argv[1], "clock-next-day") == 0) {
    constexpr std::int64_t kDayAndHour = 25 * 3600 * 10'000'000LL;
    qel::bugreport::testing::set_current_ticks(qel::bugreport::CurrentTicks() + kDayAndHour);
  }
  if (std::strcmp(argv[1], "lock-open") == 0)
    qel::platform::testing::inject_failure("CreateMutexW", qel::platform::ERROR_ACCESS_DENIED, -1, "BexalBugReport");
  if (std::strcmp(argv[1], "lock-wait") == 0)
    qel::platform::testing::inject_failure("WaitForSingleObject", qel::platform::ERROR_TOO_MANY_OPEN_FILES, -1,
                                           "BexalBugReport");
  {
    qel::settings::testing::ScopedSettingsModule settings(std::make_shared<FailingSettings>(argv[1]));
    // The program sees its own name and the arguments after the fault.
    argv[1] = argv[0];
    code = qel::bugreport::RunProgram(argc - 1, argv + 1);
  }
  qel::platform::begin_exit_processing();
  return code;
}
