// The warnings of local RPC (see warnings.h).
#include "platform/rpc/warnings.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/debugapi.h"

namespace qel::platform::rpc {
namespace {

// Decides which warnings go out and writes those to the debugger output as single prefixed lines.
// State shared by the whole process remembers the settings already reported and when each kind
// last went out. Both public functions check and update that state under its one mutex, then write
// after releasing it, so output does not hold the lock.
struct warning_record {
  std::mutex lock;
  std::set<std::pair<std::string, std::string>> settings_reported;  // name, value
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_of_kind;
};

warning_record& record() {
  static auto* made = new warning_record;  // never destroyed: serving threads may outlive statics
  return *made;
}

void put(std::string_view text) {
  const std::string line = "qel rpc warning: " + std::string(text) + "\n";
  OutputDebugStringA(line.c_str());
}

// A value as it may be shown on one line: control bytes as \xNN, at most 64 bytes of it.
std::string shown(std::string_view value) {
  constexpr std::size_t kShownBytes = 64;
  std::string out;
  for (unsigned char byte : value.substr(0, kShownBytes)) {
    // The backslash is escaped as well, so an escape in the output cannot be confused with the
    // same characters in the value. Bytes from 0x80 up pass unchanged.
    if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
      out += static_cast<char>(byte);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  }
  if (value.size() > kShownBytes) out += "...";
  return out;
}

}  // namespace

void warn_invalid_setting(std::string_view name, std::string_view value, std::string_view default_used) {
  {
    auto& r = record();
    std::lock_guard guard(r.lock);
    // The full value is compared, not its shortened form: two long values that differ only after
    // byte 64 are both reported.
    if (!r.settings_reported.emplace(std::string(name), std::string(value)).second) return;
  }
  put(std::string(name) + "=\"" + shown(value) + "\" is not a valid value; the default " +
      std::string(default_used) + " is used");
}

bool warn_at_most_every(std::string_view kind, std::chrono::steady_clock::duration interval, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto& r = record();
    std::lock_guard guard(r.lock);
    const auto found = r.last_of_kind.find(kind);
    // A held-back report does not move the stored time: with an interval of 10 s, reports at 0, 6
    // and 12 s go out at 0 and 12.
    if (found != r.last_of_kind.end() && now - found->second < interval) return false;
    r.last_of_kind.insert_or_assign(std::string(kind), now);
  }
  put(text);
  return true;
}

}  // namespace qel::platform::rpc
