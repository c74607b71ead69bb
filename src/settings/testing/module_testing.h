// Test support for the settings module over real stores: sandbox folders configured as the ini and
// def store folders, files written into them, a module whose read cache a test can look into, a
// store factory that counts the stores it is asked for, and an answer to a settings request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/messages/settings_request_data.h"
#include "settings/module/settings_module.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings::testing {

// A settings module whose read cache a test can look into and fill. The cache exists while the
// mode keeps one (integration_mode::KeepsReadCache).
class CachingSettingsModule : public SettingsModule {
 public:
  // The cached tag of a path, 0 when it is not cached (or there is no cache); `value` gets the
  // cached value.
  std::uint32_t CachedTag(const wchar_t* path, std::optional<settings_lite::Value>* value = nullptr) {
    std::uint32_t tag = 0;
    WithReadCache([&](PropertyCache* cache) {
      std::optional<settings_lite::Value> cached;
      if (cache == nullptr || cache->Get(PropertyPath(path), cached, tag) != 0) {
        tag = 0;
        return;
      }
      if (value != nullptr) *value = cached;
    });
    return tag;
  }
  bool HasCache() {
    bool exists = false;
    WithReadCache([&](PropertyCache* cache) { exists = cache != nullptr; });
    return exists;
  }
  void CachePut(const wchar_t* path, std::optional<settings_lite::Value> value, std::uint32_t tag) {
    WithReadCache([&](PropertyCache* cache) {
      ASSERT_NE(cache, nullptr);
      cache->Put(PropertyPath(path), std::move(value), tag);
    });
  }
};

// Answers one settings request while it lives: `answer` fills the reply (or throws, which the
// requester sees as the request's failure); the path of every request it saw is kept.
template <typename Input, typename Output>
class ScopedRequestAnswer {
 public:
  ScopedRequestAnswer(const char* request, std::function<void(Output&)> answer) {
    RegisterRequestData<Input>();
    RegisterRequestData<Output>();
    cookie_ = event_routing::RegisterRequestHandler(
        request, 0,
        [this, answer](const std::string&, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr&,
                       const event_routing::routing_parameters&) {
          const auto* in = serialization::data_cast<Input>(input);
          if (in == nullptr) return false;
          paths_.push_back(in->path);
          serialization::holder_ptr made;
          Output* out = serialization::make_data<Output>(made);
          if (out == nullptr) return false;
          answer(*out);
          output = made;
          return true;
        },
        "settings test");
  }

  const std::vector<std::wstring>& paths() const { return paths_; }

 private:
  std::vector<std::wstring> paths_;
  std::shared_ptr<tasklib::keep_registered> cookie_;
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
