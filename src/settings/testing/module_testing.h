// Test support for the settings module over real stores: sandbox folders configured as the ini and
// def store folders, files written into them, a module whose read cache a test can look into, and a
// store factory that counts the stores it is asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "root/text.h"
#include "sandbox.h"
#include "settings/settings_module.h"
#include "settings/storage/map_accessor.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings::testing {

// A settings module that keeps a read cache of its own, so that the tags of its reads can be seen.
class CachingSettingsModule : public SettingsModule {
 public:
  void WithReadCache(const std::function<void(PropertyCache*)>& use) override {
    std::shared_lock guard(cache_lock_);
    use(&cache);
  }
  // The cached tag of a path, 0 when it is not cached; `value` gets the cached value.
  std::uint32_t CachedTag(const wchar_t* path, std::optional<settings_lite::Value>* value = nullptr) {
    std::optional<settings_lite::Value> cached;
    std::uint32_t tag = 0;
    if (cache.Get(PropertyPath(path), cached, tag) != 0) return 0;
    if (value != nullptr) *value = cached;
    return tag;
  }

  PropertyCache cache;

 private:
  std::shared_mutex cache_lock_;
};

// Counts the stores it is asked for and makes an in-memory store for each.
struct CountingStoreFactory {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  AccessorFactory factory() const {
    return [made = made](std::wstring_view) -> std::shared_ptr<settings_accessor::AccessorBase> {
      ++*made;
      return std::make_shared<settings_accessor::MapAccessor>();
    };
  }
};

// Sandbox folders "data" (ini stores) and "program/Setup" (def stores), configured before each test.
class SandboxStores : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = Folder("data");
    def_ = Folder("program/Setup");
    ConfigureStoreFolders(ini_, def_);
  }
  static std::wstring Folder(const std::string& name) {
    std::filesystem::create_directories(qel::test::sandbox_path(name));
    return root::to_wide(qel::test::sandbox_path(name));
  }
  static void WriteFile(const std::wstring& folder, const char* name, const std::string& content) {
    std::ofstream(root::to_narrow(folder) + "/" + name, std::ios::binary) << content;
  }
  // A module in the given mode.
  template <typename Module = CachingSettingsModule>
  static std::shared_ptr<Module> MakeModule(Mode mode) {
    auto module = std::make_shared<Module>();
    module->SetIntegrationMode(mode);
    return module;
  }

  std::wstring ini_, def_;
};

}  // namespace qel::settings::testing
