// Test support for code that reads settings: a settings module that holds values in memory,
// and a scope that puts a module behind the process's settings accessor while it lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "root/nocase.h"
#include "settings/module/settings_module_test_hook.h"
#include "settings/testing/storeless_settings_module.h"

namespace qel::settings::testing {

// Values by path text (the parsed, normalised text of a valid path, else Set throws
// property_error 4317; case is ignored, as the stores ignore it).
// A read of a path it does not hold returns 3 and leaves the caller's output; a read of a value
// of another kind fails with 1804, as a value conversion does. Writes and deletes by property
// path change the held values; ini files and provider properties hold nothing (reads 3,
// writes 50). It runs in the client mode 10 and counts the property reads it is asked for.
class SettingsDouble : public StorelessSettingsModule {
 public:
  SettingsDouble() : StorelessSettingsModule(ModeClientProcess) {}

  void Set(const wchar_t* path, std::int32_t value) { Hold(path, value); }
  void Set(const wchar_t* path, std::int64_t value) { Hold(path, value); }
  void Set(const wchar_t* path, std::wstring value) { Hold(path, std::move(value)); }
  void Set(const wchar_t* path, const wchar_t* value) { Hold(path, std::wstring(value)); }
  void Set(const wchar_t* path, StringList value) { Hold(path, std::move(value)); }
  void Set(const wchar_t* path, Blob value) { Hold(path, std::move(value)); }

  // Property reads asked for (typed reads, reads with a default, ini and provider reads).
  std::size_t ReadCount() const { return reads_.load(); }

 protected:
  using held_value = std::variant<std::int32_t, std::int64_t, std::wstring, StringList, Blob>;

  std::uint32_t ReadProperty(const PropertyPath& path, StringList& out) override { return Read(path, out); }
  std::uint32_t ReadProperty(const PropertyPath& path, std::wstring& out) override { return Read(path, out); }
  std::uint32_t ReadProperty(const PropertyPath& path, std::int64_t& out) override { return Read(path, out); }
  std::uint32_t ReadProperty(const PropertyPath& path, std::int32_t& out) override { return Read(path, out); }
  std::uint32_t ReadProperty(const PropertyPath& path, Blob& out) override { return Read(path, out); }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, StringList&) override { return Miss(); }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::wstring&) override {
    return Miss();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t&) override {
    return Miss();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int32_t&) override {
    return Miss();
  }
  std::uint32_t ReadIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, Blob&) override { return Miss(); }
  std::uint32_t WriteProperty(const PropertyPath& path, const StringList& value) override { return Write(path, value); }
  std::uint32_t WriteProperty(const PropertyPath& path, const std::wstring& value) override {
    return Write(path, value);
  }
  std::uint32_t WriteProperty(const PropertyPath& path, std::int64_t value) override { return Write(path, value); }
  std::uint32_t WriteProperty(const PropertyPath& path, std::int32_t value) override { return Write(path, value); }
  std::uint32_t WriteProperty(const PropertyPath& path, const Blob& value) override { return Write(path, value); }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const StringList&) override {
    return kNotSupported;
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const std::wstring&) override {
    return kNotSupported;
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, std::int64_t) override {
    return kNotSupported;
  }
  std::uint32_t WriteIniProperty(const wchar_t*, const wchar_t*, const wchar_t*, const Blob&) override {
    return kNotSupported;
  }
  std::uint32_t RemoveKnownStoreProperty(std::uint32_t, const wchar_t*, const wchar_t*) override {
    return kNotSupported;
  }
  std::uint32_t RemoveProperty(const PropertyPath& path) override {
    std::lock_guard guard(lock_);
    return values_.erase(path.GetText()) != 0 ? result_code::success : result_code::not_found;
  }
  std::uint32_t RemoveIniProperty(const wchar_t*, const wchar_t*, const wchar_t*) override { return kNotSupported; }
  // The held paths that `path` matches as a filter.
  std::uint32_t ListProperties(const PropertyPath& path, StringList& out) override {
    std::lock_guard guard(lock_);
    for (const auto& [text, value] : values_)
      if (path.Matches(PropertyPath(text))) out.push_back(text);
    return result_code::success;
  }
  std::uint32_t ReadProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t&) override { return Miss(); }
  std::uint32_t ReadProviderProperty(const wchar_t*, const PropertyPath&, std::wstring&) override { return Miss(); }
  std::uint32_t WriteProviderProperty(const wchar_t*, const PropertyPath&, std::int32_t) override {
    return kNotSupported;
  }
  std::uint32_t WriteProviderProperty(const wchar_t*, const PropertyPath&, const std::wstring&) override {
    return kNotSupported;
  }
  bool IsValuePresent(const PropertyPath& path) override {
    std::lock_guard guard(lock_);
    return values_.count(path.GetText()) != 0;
  }

 private:
  static constexpr std::uint32_t kNotSupported = 50;
  static constexpr std::int32_t kConversionFailed = 1804;

  template <typename T>
  void Hold(const wchar_t* path, T value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(PropertyPath(path).GetText(), held_value(std::move(value)));
  }

  template <typename T>
  std::uint32_t Write(const PropertyPath& path, const T& value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(path.GetText(), held_value(value));
    return result_code::success;
  }

  std::uint32_t Miss() {
    ++reads_;
    return result_code::not_found;
  }

  template <typename T>
  std::uint32_t Read(const PropertyPath& path, T& out) {
    ++reads_;
    std::lock_guard guard(lock_);
    const auto found = values_.find(path.GetText());
    if (found == values_.end()) return result_code::not_found;
    out = Convert<T>(found->second);
    return result_code::success;
  }

  // Numbers convert between widths and to text; anything else is a conversion failure.
  template <typename T>
  static T Convert(const held_value& value) {
    if (const T* same = std::get_if<T>(&value)) return *same;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (const auto* narrow = std::get_if<std::int32_t>(&value)) return *narrow;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      if (const auto* wide = std::get_if<std::int64_t>(&value)) return static_cast<std::int32_t>(*wide);
    } else if constexpr (std::is_same_v<T, std::wstring>) {
      if (const auto* narrow = std::get_if<std::int32_t>(&value)) return std::to_wstring(*narrow);
      if (const auto* wide = std::get_if<std::int64_t>(&value)) return std::to_wstring(*wide);
    }
    throw exceptions::error(kConversionFailed);
  }

  std::mutex lock_;
  std::map<std::wstring, held_value, nocase::less> values_;
  std::atomic<std::size_t> reads_{0};
};

// While it lives, the module behind SettingsModuleInterface().Get() forwards every operation to
// the given module; the one installed before comes back when it ends. Scopes nest.
class ScopedSettingsModule {
 public:
  explicit ScopedSettingsModule(std::shared_ptr<ISettingsModule> module)
      : previous_(detail::ExchangeSettingsModuleDelegate(std::move(module))) {}
  ~ScopedSettingsModule() { detail::ExchangeSettingsModuleDelegate(std::move(previous_)); }
  ScopedSettingsModule(const ScopedSettingsModule&) = delete;
  ScopedSettingsModule& operator=(const ScopedSettingsModule&) = delete;

 private:
  std::shared_ptr<ISettingsModule> previous_;
};

}  // namespace qel::settings::testing
