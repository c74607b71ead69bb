// The service proxy: a store interface that a product plug-in supplies so that a process's store
// operations are carried out by the process that serves the settings; and the holder that makes
// it once, on first need, while the integration mode and marshaling allow it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/paths/property_path.h"
#include "settings/store_server/store_request.h"

namespace qel::settings {

// Every operation takes the store request first and returns the store server's result codes.
// The comments give the slot numbers; slot 0 is the destructor, slot 3 is not used here.
class IServiceProxy {
 public:
  virtual ~IServiceProxy() = default;
  /* 1 */ virtual std::uint32_t Delete(const StoreRequest& request) = 0;
  /* 2 */ virtual std::uint32_t ReadBlob(const StoreRequest& request, std::vector<std::uint8_t>& out) = 0;
  /* 4 */ virtual std::uint32_t ReadText(const StoreRequest& request, std::wstring& out) = 0;
  /* 5 */ virtual std::uint32_t ReadInt64(const StoreRequest& request, std::int64_t& out) = 0;
  /* 6 */ virtual std::uint32_t ReadInt32(const StoreRequest& request, std::int32_t& out) = 0;
  /* 7 */ virtual std::uint32_t WriteBlob(const StoreRequest& request, const std::vector<std::uint8_t>& value) = 0;
  /* 8 */ virtual std::uint32_t WriteText(const StoreRequest& request, const std::wstring& value) = 0;
  /* 9 */ virtual std::uint32_t WriteInt64(const StoreRequest& request, std::int64_t value) = 0;
  /* 10 */ virtual std::uint32_t WriteInt32(const StoreRequest& request, std::int32_t value) = 0;
  /* 11 */ virtual std::uint32_t Enumerate(const StoreRequest& request, std::vector<PropertyPath>& out) = 0;
};

// The plug-in's factory (the first field of its record): puts an owned proxy, or none, into the
// output location.
using ServiceProxyFactory = void (*)(std::unique_ptr<IServiceProxy>* out);

class ServiceProxyHolder {
 public:
  // The factory may be null: no proxy is ever made.
  explicit ServiceProxyHolder(ServiceProxyFactory factory) : factory_(factory) {}
  ServiceProxyHolder(const ServiceProxyHolder&) = delete;
  ServiceProxyHolder& operator=(const ServiceProxyHolder&) = delete;

  // A disabled holder makes no proxy; one made stays.
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Whether a proxy exists, making it on the first call while the holder is enabled (once, under
  // the holder's lock).
  bool IsUsable();
  // The proxy; only after IsUsable answered true.
  IServiceProxy& Get() const { return *proxy_; }

 private:
  const ServiceProxyFactory factory_;
  std::atomic<bool> enabled_{true};
  // Set once the proxy (or its absence) is final: readers then use proxy_ without the lock.
  std::atomic<bool> created_{false};
  std::mutex lock_;
  std::unique_ptr<IServiceProxy> proxy_;
};

}  // namespace qel::settings
