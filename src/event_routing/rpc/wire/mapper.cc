// The endpoint-mapper registry of the process: a cache from binding text to a shared binding
// handle (it only grows; its handles are freed at exit), and per interface and object-UUID text
// the list of handles registered for that pair. Mapper calls are made under its lock.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/registration.h"
#include "root/critical_section.h"

namespace qel::event_routing::rpc::impl {
namespace {

using handle_list = std::vector<shared_binding_handle>;

// A vector of handles in the layer's layout (a count, then the handles).
class binding_vector {
 public:
  explicit binding_vector(const handle_list& handles) : storage_(1 + handles.size()) {
    auto* vector = get();
    vector->Count = static_cast<platform::ULONG>(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) vector->BindingH[i] = handles[i]->get();
  }
  platform::RPC_BINDING_VECTOR* get() { return reinterpret_cast<platform::RPC_BINDING_VECTOR*>(storage_.data()); }

 private:
  // Room for the count and every handle: the vector's array runs past its declared length.
  std::vector<platform::RPC_BINDING_VECTOR> storage_;
};

// The object vector {object}, or none for the nil UUID.
class object_vector {
 public:
  explicit object_vector(const platform::GUID& object) : object_(object) { vector_.Uuid[0] = &object_; }
  platform::UUID_VECTOR* get() { return IsNilUuid(object_) ? nullptr : &vector_; }

 private:
  platform::GUID object_;
  platform::UUID_VECTOR vector_{1, {nullptr}};
};

class mapper_registry {
 public:
  void add(const full_endpoint_descr& descr) {
    const std::wstring uuid_text = UuidToText(descr.object_uuid);
    std::lock_guard guard(lock_);
    handle_list& list = registered_[&kInterfaceD][uuid_text];
    list.push_back(cached_handle(descr));
    binding_vector bindings(list);
    object_vector objects(descr.object_uuid);
    platform::RpcEpRegisterW(&kInterfaceD, bindings.get(), objects.get(), nullptr);
  }

  void remove(const full_endpoint_descr& descr) {
    const std::wstring uuid_text = UuidToText(descr.object_uuid);
    std::lock_guard guard(lock_);
    const shared_binding_handle handle = cached_handle(descr);
    handle_list& list = registered_[&kInterfaceD][uuid_text];
    for (auto at = list.begin(); at != list.end(); ++at) {
      if (*at != handle) continue;
      list.erase(at);
      binding_vector bindings(handle_list{handle});
      object_vector objects(descr.object_uuid);
      platform::RpcEpUnregister(&kInterfaceD, bindings.get(), objects.get());
      return;
    }
  }

  // At exit: every interface's and object's handles in one call each, then the cache.
  void unregister_all() {
    std::lock_guard guard(lock_);
    for (auto& [interface_spec, objects] : registered_) {
      for (auto& [uuid_text, list] : objects) {
        platform::GUID object{};
        std::wstring text = uuid_text;
        if (platform::UuidFromStringW(text.data(), &object) != platform::RPC_S_OK || list.empty()) continue;
        binding_vector bindings(list);
        object_vector vector(object);
        platform::RpcEpUnregister(interface_spec, bindings.get(), vector.get());
      }
    }
    registered_.clear();
    cache_.clear();
  }

 private:
  // Under lock_: the cached handle, or a new one (also in place of a cached null one).
  shared_binding_handle cached_handle(const full_endpoint_descr& descr) {
    shared_binding_handle& cached = cache_[descr.binding];
    if (!cached || !*cached) cached = std::make_shared<binding_handle>(CreateBindingHandle(descr));
    return cached;
  }

  threading::critical_section lock_;
  std::map<std::wstring, shared_binding_handle> cache_;
  std::map<const platform::rpc_interface*, std::map<std::wstring, handle_list>> registered_;
};

// Never destroyed: the exit handler empties it while the layer still stands (the handler is
// filed after the layer's first mapper call has made what that call needs).
mapper_registry& registry() {
  static mapper_registry* const instance = new mapper_registry;
  return *instance;
}

void unregister_at_exit() { registry().unregister_all(); }

void file_exit_handler() {
  static std::once_flag filed;
  std::call_once(filed, [] { std::atexit(&unregister_at_exit); });
}

}  // namespace

void RegisterEndpointInMapper(const full_endpoint_descr& descr) {
  registry().add(descr);
  file_exit_handler();
}

void UnregisterEndpointFromMapper(const full_endpoint_descr& descr) { registry().remove(descr); }

}  // namespace qel::event_routing::rpc::impl
