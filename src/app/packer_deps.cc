// PROVISIONAL: see packer_deps.h.
#include "app/packer_deps.h"

#include <mutex>

namespace qel::bugreport::deps {
namespace {

std::mutex g_mutex;  // the tar thread logs too
std::function<void(int, const std::string&)> g_sink;
packer_options g_options;

}  // namespace

// The sink runs with the mutex held, so calls to it never overlap, and it must not call log or
// set_log_sink itself.
void log(int level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_sink) return;
  // An exception from the sink ends here and does not reach the thread that logs.
  try {
    g_sink(level, message);
  } catch (...) {
  }
}

const packer_options& options() { return g_options; }

namespace testing {

void set_log_sink(std::function<void(int, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void set_options(const packer_options& options) { g_options = options; }

}  // namespace testing
}  // namespace qel::bugreport::deps
