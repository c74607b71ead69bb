// Per-task properties: paths whose section is the wildcard "***TaskGUID***", read and written for
// one task by putting its identifier in place of the wildcard. Labels and comments may be kept
// as "*@" and the number of a string resource of the caller's resource module, so that a stored
// label follows the module's language.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windef.h"

namespace qel::settings {

class PropertyDispatcher;
class SettingsModule;

// Every text is NUL-terminated; every result a code. The operations never throw: a failure is
// logged ("Error getting task property", "Error setting task property") and its code returned.
class ITaskProperties {
 public:
  // The path's default (a text) is read for the task; without a default 3 and an empty text.
  // 122 with the cut text when the buffer is too small.
  /* 1 */ virtual std::uint32_t GetTaskStringProperty(platform::HMODULE resources, const wchar_t* task,
                                                      const wchar_t* path, wchar_t* buffer, std::size_t size) = 0;
  // The low 32 bits of the 64-bit value, or of the default; without a default 0 and 3.
  /* 2 */ virtual std::uint32_t GetTaskDwordProperty(platform::HMODULE unused, const wchar_t* task, const wchar_t* path,
                                                     std::uint32_t* out) = 0;
  /* 3 */ virtual std::uint32_t SetTaskStringProperty(platform::HMODULE resources, const wchar_t* task,
                                                      const wchar_t* path, const wchar_t* value) = 0;
  /* 4 */ virtual std::uint32_t SetTaskDwordProperty(platform::HMODULE unused, const wchar_t* task, const wchar_t* path,
                                                     std::uint32_t value) = 0;

 protected:
  ~ITaskProperties() = default;
};

class TaskProperties final : public ITaskProperties {
 public:
  TaskProperties(SettingsModule& module, PropertyDispatcher& dispatcher) : module_(module), dispatcher_(dispatcher) {}

  std::uint32_t GetTaskStringProperty(platform::HMODULE resources, const wchar_t* task, const wchar_t* path,
                                      wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetTaskDwordProperty(platform::HMODULE unused, const wchar_t* task, const wchar_t* path,
                                     std::uint32_t* out) override;
  std::uint32_t SetTaskStringProperty(platform::HMODULE resources, const wchar_t* task, const wchar_t* path,
                                      const wchar_t* value) override;
  std::uint32_t SetTaskDwordProperty(platform::HMODULE unused, const wchar_t* task, const wchar_t* path,
                                     std::uint32_t value) override;

 private:
  SettingsModule& module_;
  PropertyDispatcher& dispatcher_;
};

}  // namespace qel::settings
