// A child process whose executable exports "IsRunningInsideBexalService", as the service does:
// it prints what its settings module made of that. Its arguments are the ini and def store
// folders, which it configures before the module is built.
//
// With "writer" before them and a file-time grain in milliseconds after them (0: the file
// system's own times), it is a second writer of the same stores: it builds the module, prints
// "ready", then answers each line of its input with one line:
//   set <path> <number>     the status of SetProperty
//   get <path>              the status of GetProperty of a text, then " " and the text
//   delete <path>           the status of DeleteProperty
//   fill <prefix> <count>   sets <prefix><i> to i for i below count; the number of failed writes
//   get <path>              the status of GetProperty (a 32-bit number) and the value
//   gate <section> <key> <held> <release>
//                           holds the next report of the key with the value <held> until one with
//                           <release> was delivered or another report waits for it (ReportGate);
//                           "armed"
//   gated                   the gate's state: idle, armed, holding, released, passed or timed_out
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "log/log_client.h"
#include "platform/testing/file_time_grain.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "settings/module/settings_module.h"
#include "settings/settings_config.h"
#include "settings/storage/testing/report_gate.h"

extern "C" void IsRunningInsideBexalService() {}

namespace {

using namespace qel::settings;

void configure(const char* ini, const char* def) {
  SettingsConfig config = SettingsConfig::Load(SettingsConfig::kStorePaths);
  config.StorePathIni = qel::root::to_wide(std::string(ini));
  config.StorePathDef = qel::root::to_wide(std::string(def));
  config.StorePaths();
}

// Made by the first "gate": from then on every store report passes it.
std::optional<testing::ReportGate>& report_gate() {
  static std::optional<testing::ReportGate> gate;
  return gate;
}

std::string arm_gate(std::istringstream& words, const std::string& section) {
  if (!report_gate()) report_gate().emplace();
  std::string key, held, release;
  words >> key >> held >> release;
  report_gate()->Arm(qel::root::to_wide(section), qel::root::to_wide(key), qel::root::to_wide(held),
                     qel::root::to_wide(release));
  return "armed";
}

std::string gate_state() {
  using State = testing::ReportGate::State;
  if (!report_gate()) return "idle";
  switch (report_gate()->Current()) {
    case State::idle:
      return "idle";
    case State::armed:
      return "armed";
    case State::holding:
      return "holding";
    case State::released:
      return "released";
    case State::passed:
      return "passed";
    case State::timed_out:
      return "timed_out";
  }
  return "unknown";
}

std::string answer(ISettingsModule& module, const std::string& line) {
  std::istringstream words(line);
  std::string command, path;
  words >> command >> path;
  const std::wstring wide = qel::root::to_wide(path);
  if (command == "set") {
    std::int32_t number = 0;
    words >> number;
    return std::to_string(module.SetProperty(wide.c_str(), number));
  }
  if (command == "get") {
    std::wstring text;
    const std::uint32_t status = module.GetProperty(wide.c_str(), text);
    return std::to_string(status) + " " + qel::root::to_narrow(text);
  }
  if (command == "delete") return std::to_string(module.DeleteProperty(wide.c_str()));
  if (command == "get") {
    std::int32_t number = -1;
    const std::uint32_t status = module.GetProperty(wide.c_str(), number);
    return std::to_string(status) + " " + std::to_string(number);
  }
  if (command == "gate") return arm_gate(words, path);
  if (command == "gated") return gate_state();
  if (command == "fill") {
    int count = 0, failures = 0;
    words >> count;
    for (std::int32_t i = 0; i < count; ++i)
      failures += module.SetProperty((wide + std::to_wstring(i)).c_str(), i) != 0;
    return std::to_string(failures);
  }
  return "unknown command";
}

int run_writer(int argc, char** argv) {
  if (argc != 5) return 2;
  qel::platform::testing::set_file_time_grain(static_cast<qel::platform::DWORD>(std::stoul(argv[4])));
  configure(argv[2], argv[3]);
  // Into a file of the test's temporary folder, as the service logs (records of several threads
  // before a file is set meet in a lock-free queue whose node reuse ThreadSanitizer takes for a race).
  const auto log_path = std::filesystem::temp_directory_path() / ("writer-" + std::to_string(::getpid()) + ".log");
  if (const auto logger = qel::log::GetLogger())
    logger->SetLogFile(log_path.wstring().c_str(), 1 << 24, qel::log::level::info);
  auto module = std::make_shared<SettingsModule>();
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) std::cout << answer(*module, line) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "writer") return run_writer(argc, argv);
  if (argc != 3) return 2;
  configure(argv[1], argv[2]);
  std::cout << "inside " << detail::IsRunningInsideService() << "\n";
  auto module = std::make_shared<SettingsModule>();
  std::cout << "mode " << module->GetIntegrationMode() << "\n";
  std::cout << "marshaling " << module->IsRpcMarshalingEnabled() << "\n";
  try {
    module->EnableRpcMarshaling(true);
    std::cout << "enable allowed\n";
  } catch (const qel::exceptions::fatal& e) {
    std::cout << "enable fatal " << e.code() << "\n";
  }
  std::int32_t value = 7;
  const std::uint32_t status = module->GetProperty(L"wzcfg://settings/Common/PropertyCommunity", value);
  std::cout << "read " << status << " " << value << "\n";
  std::cout << "default " << module->GetPropertyOrDefault(L"wzcfg://settings/Common/PropertyCommunity", 1) << "\n";
  return 0;
}
