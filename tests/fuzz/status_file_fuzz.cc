// The status file from any bytes: Load never crashes, and what it loaded saves and loads back
// to the same history.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "app/globals.h"
#include "app/submit_history.h"
#include "root/text.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    char pattern[] = "/tmp/qel-status-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::bugreport;
  Globals& globals = Globals::Instance();
  globals.logpath = qel::root::to_wide(folder());
  {
    std::ofstream file(folder() + "/BugReport.status", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PayloadSubmitStateManager history;
  history.Load();
  if (!history.Save()) std::abort();
  // Keys without records are not saved; every other key comes back with the same records, and
  // every saved line parses.
  auto kept = history.Records();
  std::erase_if(kept, [](const auto& entry) { return entry.second.empty(); });
  PayloadSubmitStateManager reloaded;
  const bool loaded = reloaded.Load();
  if (kept != reloaded.Records() || (!loaded && !kept.empty())) std::abort();
  return 0;
}
