// PROVISIONAL: see packer_deps.h.
#include "app/packer_deps.h"

#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "root/exceptions.h"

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

std::int64_t get_file_size(const std::wstring& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
  if (error) throw exceptions::error(error.value(), "Unable to get size of file '{}'!", path);
  return static_cast<std::int64_t>(size);
}

std::wstring path_join(const std::wstring& first, const std::wstring& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  const auto is_separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  const bool first_ends = is_separator(first.back());
  const bool second_begins = is_separator(second.front());
  if (first_ends && second_begins) return first + second.substr(1);
  if (!first_ends && !second_begins) return first + L'/' + second;
  return first + second;
}

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, static_cast<const Bytef*>(data), size));
}

namespace testing {

void set_log_sink(std::function<void(int, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void set_options(const packer_options& options) { g_options = options; }

}  // namespace testing
}  // namespace qel::bugreport::deps
