// PROVISIONAL: see packer_deps.h.
#include "app/packer_deps.h"

#include <zlib.h>

#include <mutex>

namespace qel::bugreport::deps {
namespace {

std::mutex g_mutex;  // the tar thread logs too
std::function<void(int, const std::string&)> g_sink;
packer_options g_options;

}  // namespace

void log(int level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_sink) return;
  try {
    g_sink(level, message);
  } catch (...) {
  }
}

const packer_options& options() { return g_options; }

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), size));
}

namespace testing {

void set_log_sink(std::function<void(int, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void set_options(const packer_options& options) { g_options = options; }

}  // namespace testing
}  // namespace qel::bugreport::deps
