#include "proto/gpb.h"

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "VivideDerarived.pb.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "platform/libloaderapi.h"
#include "root/modules.h"

namespace qel::gpb {
namespace {

namespace config_download = com::bexal::vividederarived::proto;

// The module this copy of the library is linked into: the executable, or a shared object that
// carries its own copy of the generated file.
std::uint32_t module_base_low_bits() {
  static const char anchor = 0;
  platform::HMODULE module = root::get_module_handle_from_address(&anchor);
  if (module == nullptr) module = platform::GetModuleHandleW(nullptr);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module));
}

class file_registry {
 public:
  static file_registry& instance() {
    static file_registry registry;  // built on first use: registrations run as static initializers
    return registry;
  }

  bool add(const registered_file& file) {
    const std::lock_guard lock(mutex_);
    return files_.emplace(file.name, &file).second;
  }

  const registered_file* find(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    const auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, const registered_file*, std::less<>> files_;
};

// The generated code registers the descriptor with the library under the file's own name, which
// the library's reflection needs to find the file's classes; the per-module name keys it here.
registered_file make_configuration_download_record() {
  const auto& table = descriptor_table_VivideDerarived_2eproto;
  return {fmt::format("{}_{:08x}", table.filename, module_base_low_bits()),
          std::string_view(table.descriptor, static_cast<std::size_t>(table.size)),
          [] { return config_download::DownloadConfigRequest::descriptor()->file(); }};
}

// Two initializers in this order: the record, then its registration.
const registered_file configuration_download_file = make_configuration_download_record();
const bool configuration_download_registered = file_registry::instance().add(configuration_download_file);

// Filed once per process with the framework's at-exit list: longevity 10 comes after every
// singleton that may still hold messages. The shutdown is also harmless after main's own.
void register_shutdown_at_exit() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  lifetime::create_at_exit_action_node(lifetime::longevity::low_level, [] { shutdown(); });
}

const bool shutdown_registered = (register_shutdown_at_exit(), true);

std::atomic<detail::library_shutdown_fn> library_shutdown{&google::protobuf::ShutdownProtobufLibrary};

}  // namespace

const std::string& configuration_download_registration_name() { return configuration_download_file.name; }

const registered_file* find_registered_file(std::string_view name) { return file_registry::instance().find(name); }

void shutdown() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  library_shutdown.load()();
}

#if QEL_TEST_HOOKS
detail::library_shutdown_fn detail::replace_library_shutdown_for_testing(library_shutdown_fn shutdown) {
  return library_shutdown.exchange(shutdown);
}
#endif  // QEL_TEST_HOOKS

}  // namespace qel::gpb
