// The command line from any bytes (arguments split at NUL): parsing always ends, with the
// options applied or an error logged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"bugreport"};
  std::string current;
  for (std::size_t i = 0; i < size && arguments.size() < 32; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  for (const std::string& argument : arguments)
    if (argument == "--help") return 0;  // prints the usage on every run
  qel::bugreport::testing::reset_globals();
  qel::bugreport::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  return 0;
}
