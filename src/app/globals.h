// The application's options and run state: what the command line asked for, what the
// installation supplied for everything it left out, the flags the run itself sets, and the
// submit history. One object per process, a lifetime singleton created on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/submit_history.h"
#include "qel_test_hooks.h"

namespace qel::bugreport {

// What `--send` asks for, in the order given.
enum class PackageType : std::uint32_t { Dumps = 0, Logs = 1, Report = 2, PerfTrace = 3, Submits = 4 };

class Globals {
 public:
  // The one object, created on first use; after its destruction at exit the lifetime error
  // "Singleton already destroyed".
  static Globals& Instance();

  std::vector<std::wstring> path;  // dump folders
  std::wstring logpath;            // log folder, also where BugReport.status lives
  std::wstring datapath;
  std::wstring programpath;
  std::wstring configpath;
  std::vector<PackageType> send;
  std::int32_t product = -1;  // -1: unset
  std::string version;
  std::wstring guid;
  std::vector<std::uint8_t> hardwareId;  // the 32-byte hardware identifier; see HardwareId()
  std::wstring filter;
  std::string contentfilter;
  std::int32_t fraction = -1;  // -1: unset
  bool force = false;
  bool sent = false;
  bool debug = false;
  bool silent = false;
  bool keep = false;
  bool noRecurse = false;
  bool hash = false;
  // Declared last so that it is destroyed first (it warns when it holds unsaved records).
  PayloadSubmitStateManager history;

  // Fills the fields the command line left empty from the installation.
  void CompleteFromInstallation();
  // The 32-byte hardware identifier, determined on first use (the first payload's metadata) and
  // kept for the run: asking the disk for its serial waits for the device, about a millisecond on
  // a virtual disk, which a run with nothing to send does not need.
  const std::vector<std::uint8_t>& HardwareId();
  // The client-side reporting fraction N, computed on first use and kept for the run.
  std::int32_t GetReportingFraction(PackageType type);
};

// Fills Globals from the command line; false after --help, an option error, or when --send
// names no package type (the caller ends the run with exit code 8).
bool ParseCommandLine(int argc, const char* const argv[]);

#if QEL_TEST_HOOKS
namespace testing {
// Puts every field of the one Globals object back to its initial value (history included).
void reset_globals();
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::bugreport
