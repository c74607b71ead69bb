// The ini store tests' files: folders in the sandbox, shell steps another program takes, what
// Python's own ini parser reads from a file (an independent reader), the accessor's reports as
// lines, and the accessor's test seams for the time of one test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings::testing {

inline std::string IniFolder(const std::string& name) {
  std::filesystem::create_directories(test::sandbox_path(name));
  return test::sandbox_path(name);
}

// A shell command that must succeed; its output.
inline std::string Sh(const std::string& command) {
  int status = 0;
  std::string out = test::run_command(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// The keys of a section as Python's own ini parser reads the file, "name=value" in name order.
inline std::string KeysOf(const std::string& path, const std::string& section) {
  return Sh(std::string("python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
                        "c.optionxform=str; c.read_file(open(sys.argv[1], encoding='utf-8-sig')); "
                        "print(' '.join(sorted(k+'='+v for k,v in c[sys.argv[2]].items())))\" '") +
            path + "' " + section);
}

inline std::size_t KeyCount(const std::string& path, const std::string& section) {
  const std::string keys = KeysOf(path, section);
  return keys == "\n" ? 0 : static_cast<std::size_t>(std::count(keys.begin(), keys.end(), ' ') + 1);
}

// Each report as "<kind> <section>/<key>", with "=<text>" for a text value.
inline void RecordChanges(settings_accessor::AccessorBase& accessor, ChangeWaiter& waiter) {
  accessor.SetChangeCallback([&waiter](settings_accessor::ChangeType type, std::wstring_view section,
                                       std::wstring_view key, const settings_lite::Value& value) {
    const char* kinds[] = {"added", "modified", "removed"};
    std::string text = std::string(kinds[static_cast<int>(type)]) + " " + root::to_narrow(std::wstring(section)) + "/" +
                       root::to_narrow(std::wstring(key));
    if (value.index() == 7) text += "=" + root::to_narrow(settings_lite::to_value_text(value));
    waiter.Add(text);
  });
}

// The ini accessor's seams (clock, settle waits, parses) while it lives.
class IniHooksScope {
 public:
  // Null ones keep the shipped behaviour: sleeping waits, the system's clock, no calls.
  explicit IniHooksScope(std::function<void(std::chrono::milliseconds)> settle_wait,
                         std::function<std::uint64_t()> now = {}, std::function<void()> parsed = {}) {
    settings_accessor::IniAccessor::hooks hooks;
    hooks.settle_wait = std::move(settle_wait);
    hooks.now = std::move(now);
    hooks.parsed = std::move(parsed);
    settings_accessor::IniAccessor::set_hooks(std::move(hooks));
  }
  ~IniHooksScope() { settings_accessor::IniAccessor::set_hooks({}); }
  IniHooksScope(const IniHooksScope&) = delete;
  IniHooksScope& operator=(const IniHooksScope&) = delete;
};

}  // namespace qel::settings::testing
