// Path texts that other processes send with the six settings requests, through the request
// handlers of a settings module that serves its stores (mode 13). Input: one byte choosing the
// request, then the path text as UTF-16LE, as it arrives in the request's data. Every request is
// answered with a status; a path that the outside-path check refuses is answered with that
// check's code before any store is made; no store of type 1, 2 or 6 that a peer names reaches
// a store factory unless it stays inside its folder.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event_routing/client.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "settings/messages/settings_request_data.h"
#include "settings/module/settings_module.h"
#include "settings/property_error.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/testing/storage_testing.h"
#include "settings/store_server/store_access.h"

namespace {

namespace settings = qel::settings;
namespace er = qel::event_routing;

// Stores made for the schemes that name files; counted, and checked before anything is opened.
std::atomic<int> stores_made{0};

bool leaves_its_folder(std::wstring_view store) {
  return store.find_first_of(L"\\:/") != std::wstring_view::npos || store.find(L"..") != std::wstring_view::npos;
}

settings::AccessorFactory checked_factory() {
  return [](std::wstring_view store) -> std::shared_ptr<qel::settings_accessor::AccessorBase> {
    if (leaves_its_folder(store)) std::abort();
    ++stores_made;
    return std::make_shared<qel::settings_accessor::MapAccessor>();
  };
}

std::string sandbox_folder(const char* name) {
  const char* root = std::getenv("QEL_ROOT");
  const std::string folder = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/settings_fuzz/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

// The module, its folders and a settings file with a few values, made once.
settings::SettingsModule& module() {
  static const std::shared_ptr<settings::SettingsModule> made = [] {
    const std::string ini = sandbox_folder("data");
    std::ofstream(ini + "/settings.ini", std::ios::binary)
        << "[Common]\r\nNumber=12\r\nText=t\r\nList=a;b\r\nBlob=BLOB:AQL/\r\n";
    settings::testing::ConfigureStoreFolders(qel::root::to_wide(ini),
                                             qel::root::to_wide(sandbox_folder("program/Setup")));
    auto module = std::make_shared<settings::SettingsModule>();
    module->SetIntegrationMode(settings::ModeService);
    return module;
  }();
  return *made;
}

// The stores made so far and the cache go, so that memory stays bounded over a long run.
void forget_stores() {
  for (const wchar_t* scheme : {L"wzcfg", L"wzdef", L"rescfg"}) module().SetGenericAccessor(scheme, checked_factory());
  module().SetGenericAccessor(
      L"mem", [](std::wstring_view) { return std::make_shared<qel::settings_accessor::MapAccessor>(); });
  module().ClearPropertyCache();
}

template <typename In, typename Out>
std::uint32_t ask(const char* request, const std::wstring& path) {
  return er::SendTypedRequest<In, Out>(request, In{path}, er::routing_parameters{}).status;
}

std::uint32_t ask(std::uint8_t selector, const std::wstring& path) {
  using settings::GetPropertyOrDefaultInput;
  switch (selector % 6) {
    case 0:
      return ask<GetPropertyOrDefaultInput, settings::GetPropertyOrDefaultInt32Output>(
          settings::kGetPropertyOrDefaultInt32Request, path);
    case 1:
      return ask<GetPropertyOrDefaultInput, settings::GetPropertyOrDefaultInt64Output>(
          settings::kGetPropertyOrDefaultInt64Request, path);
    case 2:
      return ask<GetPropertyOrDefaultInput, settings::GetPropertyOrDefaultStringOutput>(
          settings::kGetPropertyOrDefaultStringRequest, path);
    case 3:
      return ask<GetPropertyOrDefaultInput, settings::GetPropertyOrDefaultStringVectorOutput>(
          settings::kGetPropertyOrDefaultStringVectorRequest, path);
    case 4:
      return ask<GetPropertyOrDefaultInput, settings::GetPropertyOrDefaultBlobOutput>(
          settings::kGetPropertyOrDefaultBlobRequest, path);
    default:
      return ask<settings::EnumeratePropertiesInput, settings::EnumeratePropertiesOutput>(
          settings::kEnumeratePropertiesRequest, path);
  }
}

// The code with which the outside-path check refuses the text, none when it passes.
std::optional<std::uint32_t> refusal(const std::wstring& path) {
  try {
    settings::ParseOutsidePath(path);
    return std::nullopt;
  } catch (const qel::exceptions::property_error& refused) {
    return static_cast<std::uint32_t>(refused.code());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static int runs = 0;
  if (runs++ % 256 == 0) forget_stores();
  const std::wstring path =
      qel::root::from_utf16le(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const int made_before = stores_made.load();
  std::uint32_t status = 0;
  try {
    status = ask(data[0], path);
  } catch (const std::exception&) {
    std::abort();  // every failure of a handler comes back as the reply's status
  }
  if (const auto code = refusal(path)) {
    if (status != *code || stores_made.load() != made_before) std::abort();
  }
  return 0;
}
