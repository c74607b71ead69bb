// Monitoring of this process's routing by other processes. A monitoring process sends a start
// request over the bridge; from then on every event of one channel, every request or every
// snowball whose path matches its mask is reported by one record (monitoring_event_data.h) sent
// back to it as an event, until a stop request or the loss of its connection. One monitor object
// per kind keeps the remote monitors of that kind and, while it has any, one local monitor
// function in the monitor handler sets of the routing and of the RPC module's sending side.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc_module_slot.h"
#include "qel_test_hooks.h"
#include "root/critical_section.h"
#include "root/recursive_shared_mutex.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::event_routing::rpc::impl {

class Module;

inline constexpr const char* kStartChannelEventMonitorPath = "debug.event_routing.rpc.monitor.start.channel_event.2";
inline constexpr const char* kStopChannelEventMonitorPath = "debug.event_routing.rpc.monitor.stop.channel_event.2";
inline constexpr const char* kStartRequestMonitorPath = "debug.event_routing.rpc.monitor.start.request.3";
inline constexpr const char* kStopRequestMonitorPath = "debug.event_routing.rpc.monitor.stop.request.3";
inline constexpr const char* kStartSnowballMonitorPath = "debug.event_routing.rpc.monitor.start.snowball.3";
inline constexpr const char* kStopSnowballMonitorPath = "debug.event_routing.rpc.monitor.stop.snowball.3";

// Monitors of one kind that one peer connection may have started at a time.
inline constexpr std::size_t kMaxMonitorsPerPeer = 256;
// Named channels that monitoring may make in the process's life: a channel, once made, stays.
// Channels that exist are monitored whatever the count.
inline constexpr std::size_t kMaxChannelsMadeForMonitors = 64;

// One remote monitor. The mask "a.b.*" is kept as the prefix "a.b." with exactMatch false.
struct MonitorEntry {
  std::string pathMask;
  bool exactMatch = true;
  std::string monitorPath;                 // the event path of the records
  std::wstring receiverConnection;         // this process's endpoint that got the start request
  std::wstring monitorConnection;          // the monitoring process's endpoint
  endpoint_descr monitorEndpoint;          // the same endpoint, as the records' target
  std::shared_ptr<IRpcEndpoint> endpoint;  // through which records go; empty when none was found
  // The peer whose connection the start came over (empty for a start routed in this process):
  // the entry counts against it and goes when its connection ends, whatever monitoring
  // endpoint the start named.
  std::wstring ownerConnection;
};

// Where one record goes.
struct MonitorTarget {
  std::string monitorPath;
  endpoint_descr monitorEndpoint;
  std::wstring receiverConnection;
  std::shared_ptr<IRpcEndpoint> endpoint;
};

// A monitor's mask as stored: one trailing '*' makes the rest a prefix.
struct monitor_mask {
  std::string path;
  bool exact = true;
};
monitor_mask SplitMonitorMask(const std::string& mask);
// The monitors' own rule, unlike the endpoints' masks and the routing map: a prefix must be
// shorter than the path ("*" matches every non-empty path), an exact mask equals it byte for byte.
bool MonitorMaskMatches(const std::string& path_mask, bool exact_match, const std::string& path);

// The remote monitors of one kind, by key (the channel for events, empty for requests and
// snowballs). A key whose list becomes empty goes.
class MonitorRegistry {
 public:
  explicit MonitorRegistry(Module* module) : module_(module) {}

  // Appends an entry for the monitoring endpoint that sent the request and the endpoint here that
  // received it (from the parameters of a message that came over RPC); nothing without them. True
  // when the key had no entries before. Duplicates are kept; a peer connection that already has
  // kMaxMonitorsPerPeer entries gets qel::exceptions::error instead.
  bool AddMonitor(const std::string& key, const std::string& mask, const std::string& monitor_path,
                  const routing_parameters& parameters);
  // Removes the first entry equal in mask, monitor path and both connections; true when the key
  // has no entries left (also when it had none).
  bool RemoveMonitor(const std::string& key, const std::string& mask, const std::string& monitor_path,
                     const routing_parameters& parameters);
  std::vector<MonitorTarget> FindMonitors(const std::string& key, const std::string& path);
  bool HasMonitors(const std::string& key);
  // Removes, under every key, the entries of that monitoring endpoint and those the peer of that
  // connection started; the keys left empty.
  std::vector<std::string> RemoveEndpointMonitors(const std::wstring& connection);
  // The entries the peer of that connection started (under every key).
  std::size_t CountOwnedBy(const std::wstring& owner);

 private:
  void Forget(const MonitorEntry& entry);

  Module* const module_;
  threading::recursive_shared_mutex lock_;  // guards entries_ and owned_
  std::map<std::string, std::vector<MonitorEntry>> entries_;
  peer_shares<std::wstring> owned_{kMaxMonitorsPerPeer};  // entries per owner connection
};

// What the monitor objects of both kinds share: the start and stop requests and the
// disconnection of a monitoring endpoint. The final classes register the three handlers when they
// are complete and withdraw them before they begin to go, so no handler meets a half-made object.
class monitor_object_base {
 public:
  monitor_object_base(const monitor_object_base&) = delete;
  monitor_object_base& operator=(const monitor_object_base&) = delete;
  virtual ~monitor_object_base() = default;

  // The entries the peer of that connection has started and that are still there.
  std::size_t MonitorsStartedBy(const std::wstring& peer) { return registry_.CountOwnedBy(peer); }

 protected:
  monitor_object_base(Module* module, std::string start_path, std::string stop_path)
      : module_(module), registry_(module), start_path_(std::move(start_path)), stop_path_(std::move(stop_path)) {}

  // Input and key of a start or stop request; false: not handled.
  virtual bool ReadRequest(const std::string& path, const serialization::const_holder_ptr& input,
                           serialization::holder_ptr& output, const routing_parameters& parameters, std::string& key,
                           std::string& mask, std::string& monitor_path) = 0;
  // The monitor function of the key registered again when it has entries, released when it has
  // none.
  virtual void UpdateRegistration(const std::string& key) = 0;
  virtual void UpdateAfterDisconnect(const std::vector<std::string>& emptied_keys) = 0;
  // What a start needs before its entry is stored; qel::exceptions::error refuses it.
  virtual void PrepareStart(const std::string&) {}

  void RegisterHandlers();
  void UnregisterHandlers() { registrations_.clear(); }

  bool StartMonitoring(const std::string& path, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr& error,
                       const routing_parameters& parameters);
  bool StopMonitoring(const std::string& path, const serialization::const_holder_ptr& input,
                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                      const routing_parameters& parameters);
  void OnEndpointDisconnected(const std::wstring& connection);

  Module* const module_;
  MonitorRegistry registry_;
  tasklib::registrations registrations_;
  threading::critical_section cookie_lock_;

 private:
  const std::string start_path_;
  const std::string stop_path_;
};

// Channel events: one monitor function per channel that has entries.
class ChannelMessageSpecificMonitorData : public monitor_object_base {
 protected:
  ChannelMessageSpecificMonitorData(Module* module, std::string start_path, std::string stop_path)
      : monitor_object_base(module, std::move(start_path), std::move(stop_path)) {}
  // Handlers withdrawn, then the cookies released (waiting for running calls of the functions).
  void Shutdown();

 private:
  virtual std::shared_ptr<tasklib::keep_registered> Register(const std::string& channel) = 0;
  bool ReadRequest(const std::string& path, const serialization::const_holder_ptr& input,
                   serialization::holder_ptr& output, const routing_parameters& parameters, std::string& key,
                   std::string& mask, std::string& monitor_path) override;
  void UpdateRegistration(const std::string& channel) override;
  void UpdateAfterDisconnect(const std::vector<std::string>& emptied_keys) override;
  // A named channel that does not exist is made, while fewer than kMaxChannelsMadeForMonitors
  // have been.
  void PrepareStart(const std::string& channel) override;

  // Under cookie_lock_.
  std::map<std::string, std::shared_ptr<tasklib::keep_registered>> cookies_;
  std::size_t channels_made_ = 0;
};

// Requests or snowballs: one monitor function while there is any entry.
class MessageSpecificMonitorData : public monitor_object_base {
 protected:
  MessageSpecificMonitorData(Module* module, std::string start_path, std::string stop_path)
      : monitor_object_base(module, std::move(start_path), std::move(stop_path)) {}
  void Shutdown();

 private:
  virtual std::shared_ptr<tasklib::keep_registered> Register() = 0;
  bool ReadRequest(const std::string& path, const serialization::const_holder_ptr& input,
                   serialization::holder_ptr& output, const routing_parameters& parameters, std::string& key,
                   std::string& mask, std::string& monitor_path) override;
  void UpdateRegistration(const std::string& key) override;
  void UpdateAfterDisconnect(const std::vector<std::string>& emptied_keys) override;

  std::shared_ptr<tasklib::keep_registered> cookie_;
};

class EventMonitorData final : public ChannelMessageSpecificMonitorData {
 public:
  explicit EventMonitorData(Module* module);
  ~EventMonitorData() override;

  // Records of the channel's events to the matching monitors, except to one whose monitor path is
  // the event's own; an event marked "do_not_monitor" (every record is) goes to nobody.
  void OnEvent(const std::string& channel, const std::string& path, const serialization::const_holder_ptr& data,
               const routing_parameters& parameters, const monitor::event_handling_info_2& info);

 private:
  std::shared_ptr<tasklib::keep_registered> Register(const std::string& channel) override;
};

class RequestMonitorData final : public MessageSpecificMonitorData {
 public:
  explicit RequestMonitorData(Module* module);
  ~RequestMonitorData() override;

  // Records of every matching request, whatever its parameters.
  void OnRequest(const std::string& path, const serialization::const_holder_ptr& input,
                 const serialization::const_holder_ptr& output, const serialization::const_holder_ptr& error,
                 const routing_parameters& parameters, const monitor::request_handling_info_3& info,
                 std::exception_ptr exception);

 private:
  std::shared_ptr<tasklib::keep_registered> Register() override;
};

class SnowballMonitorData final : public MessageSpecificMonitorData {
 public:
  explicit SnowballMonitorData(Module* module);
  ~SnowballMonitorData() override;

  void OnSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                  const serialization::const_holder_ptr& output, const serialization::const_holder_ptr& error,
                  const routing_parameters& parameters, const monitor::snowball_handling_info_3& info,
                  std::exception_ptr exception);

 private:
  std::shared_ptr<tasklib::keep_registered> Register() override;
};

// The data as JSON for a record: its envelope, or for a type without a JSON form the envelope of
// unknown data holding its type name and bytes.
Json::Value MonitorDataToJson(const serialization::const_holder_ptr& data);

// Tells the tests' observer, where there is one, that a monitor object (`object`: its start path) or
// the redirection object ("redirection") has handled the disconnection of an endpoint.
void ObserveDisconnectHandled(const char* object, const std::wstring& connection);

#if QEL_TEST_HOOKS
namespace testing {
// Null: nobody.
void set_disconnect_observer(void (*observer)(const char* object, const std::wstring& connection));
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
