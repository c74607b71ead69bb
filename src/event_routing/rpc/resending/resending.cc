// Resending: the endpoint's resend table (targets per kind and mask, each mask with the
// forwarding handler that hands matching messages of this process to the sending side), the
// owner's resend targets, the asks to a peer to resend to this endpoint (recorded and repeated
// when the peer announces itself), the serving side of an ask and the removal of the targets of a
// connection that ended.
#include <algorithm>
#include <set>
#include <sstream>

#include "event_routing/client.h"
#include "event_routing/full_path.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/resending/resend_result.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "root/text.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "7E05B3A9")

namespace qel::event_routing::rpc::impl {
namespace {

// Returned when there is no context for the peer. AskForResending also compares with it, because
// the client wrapper answers a failed call with the same value.
constexpr std::uint32_t kNotRunning = 0x80004005u;
// The status an ask starts with, and so the one announced when the context has no v1 part and no
// call is made.
constexpr std::uint32_t kNoCallContext = 1722;

// These words are compared exactly with the pieces of a mask's prefix in asked_kinds, so they must
// stay equal to those the asking side puts there.
const char* kind_name(notification_type type) {
  switch (type) {
    case notification_type::event:
      return "event";
    case notification_type::request:
      return "request";
    case notification_type::snowball:
      return "snowball";
  }
  return "";
}

// The kinds an asked mask names in its bracketed prefix, in the order event, request, snowball;
// all three when it names none. The path is the mask without its prefix.
std::vector<notification_type> asked_kinds(const std::string& mask, std::string& path) {
  std::string prefix;
  ParseFullPath(mask, prefix, path);
  std::vector<std::string> pieces;
  std::istringstream items(prefix);
  for (std::string piece; std::getline(items, piece, ';');) pieces.push_back(piece);
  std::vector<notification_type> kinds;
  // Looping over the kinds and not over the pieces fixes the order and drops repeats:
  // "snowball;request;request" gives request, snowball. A word that names no kind is ignored, and
  // a prefix of such words alone counts as naming none.
  for (const notification_type type :
       {notification_type::event, notification_type::request, notification_type::snowball})
    if (std::find(pieces.begin(), pieces.end(), kind_name(type)) != pieces.end()) kinds.push_back(type);
  if (kinds.empty()) kinds = {notification_type::event, notification_type::request, notification_type::snowball};
  return kinds;
}

// One warning a minute for all endpoints of the process, with the refusals since the last.
void log_over_share(std::uint32_t pid) {
  // Static, so all endpoints of the process share one count. A zero from note() means that nothing
  // is to be written now.
  static refusal_notice notice;
  const std::uint64_t count = notice.note();
  if (count == 0) return;
  log::Stream(log::level::warning, QEL_SITE)
      << "qel::event_routing::rpc::impl::RpcEndpoint::AskForResendingServerImpl: process " << pid
      << ", its account or all peers together hold their share of resend targets ("
      << RpcEndpoint::kMaxAskedTargetsPerProcess << " per process, " << serving_room::kAskedTargets.per_account
      << " per account, " << serving_room::kAskedTargets.in_all << " in all); refused, " << count
      << " such refusal(s) since the last record.";
}

std::string hex(std::uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

// ---- the table ----

RpcEndpoint::registration_outcome RpcEndpoint::RegisterResendTo(
    const std::vector<notification_type>& kinds, const std::string& mask, const ConnectionContextData& connection,
    const endpoint_descr& target, const sessions_function& sessions, const std::wstring& asker_name) {
  // Held exclusively to the end, so that the closed check, the search for the asker, the share
  // checks and the insertions are one step. No target can slip in after ReleaseResendTable has
  // closed the table.
  std::unique_lock guard(resending_.lock);
  if (resending_.closed) return registration_outcome::closed;
  // Asking twice changes nothing: only the kinds whose entry does not hold this asker yet.
  const auto holds_asker = [&](notification_type type) {
    // The owner's targets come with an empty asker name and are not compared, so repeating
    // ResendTo adds a further target.
    if (asker_name.empty()) return false;
    const auto entries = resending_.table.find(type);
    if (entries == resending_.table.end()) return false;
    const auto entry = entries->second.find(mask);
    if (entry == entries->second.end()) return false;
    return std::any_of(
        entry->second.targets.begin(), entry->second.targets.end(),
        [&](const std::shared_ptr<ResenderData>& existing) { return existing->asker_name == asker_name; });
  };
  // Only what is missing gets registered and counted. If a peer asks for event and request and its
  // event target is already there, added holds just request and one place is needed.
  std::vector<notification_type> added;
  for (const notification_type type : kinds)
    if (!holds_asker(type)) added.push_back(type);
  // Targets with connection number 0 count against no share; ReleaseResendTable uses the same test
  // when it gives places back, so the two must stay alike.
  const bool asked_by_peer = connection.connection_number != 0;
  // The process's share is only looked at, while the room's places are taken at once for all of
  // added. The order matters: when the process is over its share, the second call is not made and
  // nothing has to be given back.
  if (asked_by_peer && (!resending_.asked_targets.has_room(connection.client_pid, added.size()) ||
                        !room_->asked_targets.take(connection.client_account, added.size())))
    return registration_outcome::over_share;
  for (std::size_t made = 0; made < added.size(); ++made) {
    const notification_type type = added[made];
    try {
      // The first target of a kind and mask creates the entry and its forwarding handler; later
      // ones share that handler. A handler per target would hand on the same message several
      // times. If the registration throws, the entry stays without targets until
      // RemoveEmptyResenders drops it.
      resend_entry& entry = resending_.table[type][mask];
      if (!entry.registration) entry.registration = RegisterForwardingHandler(type, mask);
      entry.targets.push_back(std::make_shared<ResenderData>(ResenderData{target, sessions, connection, asker_name}));
    } catch (...) {
      // Gives back the places of the targets that were not made. With three to add and a failure
      // at made = 1, the first target is in the table and keeps its place, and 3 - 1 = 2 go back.
      if (asked_by_peer) room_->asked_targets.give_back(connection.client_account, added.size() - made);
      throw;
    }
    // Counted one by one after the insertion, so the process's count covers the targets already in
    // the table even if a later one fails.
    if (asked_by_peer) resending_.asked_targets.add(connection.client_pid);
  }
  return registration_outcome::registered;
}

// Runs with the table's lock held by RegisterResendTo, which also guards the task queue read here.
// Of the three registrations only the one for events is given that queue.
std::shared_ptr<tasklib::keep_registered> RpcEndpoint::RegisterForwardingHandler(notification_type type,
                                                                                 const std::string& mask) {
  const std::string description = "rpc endpoint: " + root::to_narrow(full_descr_.endpoint_name);
  // The registration ends up in this endpoint's own table, so a handler holding a shared pointer
  // would keep the endpoint alive for as long as the table does. Each call locks the weak pointer
  // and does nothing when the endpoint is gone.
  const std::weak_ptr<RpcEndpoint> weak = weak_from_this();
  switch (type) {
    case notification_type::event:
      return RegisterEventHandler(
          GetModule()->GetEventRouting(), resending_.task_queue, mask, nullptr,
          [weak, mask](const std::string& path, const serialization::const_holder_ptr& data,
                       const routing_parameters& parameters) {
            // Events marked for this process only stop here, among them the results that
            // SendResultEvent broadcasts. Otherwise a wide mask would carry them to the peers.
            if (IsTargetSessionNone(parameters)) return;
            if (const std::shared_ptr<RpcEndpoint> self = weak.lock()) self->ForwardEvent(mask, path, data, parameters);
          },
          description);
    case notification_type::request:
      return RegisterRequestHandler(
          mask, request_handler_level_,
          [weak, mask](const std::string& path, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr& error,
                       const routing_parameters& parameters) {
            // A request for this process only, or one that comes when the endpoint is gone, is
            // answered with false, and output and error stay as they were.
            if (IsTargetSessionNone(parameters)) return false;
            const std::shared_ptr<RpcEndpoint> self = weak.lock();
            if (!self) return false;
            call_values values{input, output, error};
            return self->ForwardRequest(mask, path, values, parameters);
          },
          description);
    case notification_type::snowball:
      return RegisterSnowballHandler(
          mask,
          [weak, mask](const std::string& path, const serialization::const_holder_ptr& input,
                       serialization::holder_ptr& output, serialization::holder_ptr& error,
                       const routing_parameters& parameters) {
            if (IsTargetSessionNone(parameters)) return;
            const std::shared_ptr<RpcEndpoint> self = weak.lock();
            if (!self) return;
            call_values values{input, output, error};
            self->ForwardSnowball(mask, path, values, parameters);
          },
          description);
  }
  return nullptr;
}

// Empties target lists but leaves the entries and their handlers, which RemoveEmptyResenders takes
// out. Releasing a handler waits for its running calls, and those need the lock held here.
void RpcEndpoint::UnregisterResendToByConnectionContext(const ConnectionContextData& connection) {
  Trace("UnregisterResendToByConnectionContext", std::to_string(connection.client_pid));
  std::unique_lock guard(resending_.lock);
  // Counts targets, not masks: a connection that asked for one mask in all three kinds gives 3.
  // The same number leaves the process's count and the account's, so a second call for the
  // connection gives back nothing.
  std::size_t removed = 0;
  for (auto& [type, entries] : resending_.table)
    for (auto& [mask, entry] : entries)
      removed += std::erase_if(entry.targets, [&](const std::shared_ptr<ResenderData>& target) {
        return target->connection.SameConnection(connection);
      });
  // The process's other connections keep theirs.
  resending_.asked_targets.remove(connection.client_pid, removed);
  room_->asked_targets.give_back(connection.client_account, removed);
}

// Takes out the entries without targets and hands their registrations to the caller, so that they
// are released after this lock is gone. Released under it, they would wait for handler calls that
// wait for the lock.
std::vector<std::shared_ptr<tasklib::keep_registered>> RpcEndpoint::RemoveEmptyResenders() {
  Trace("RemoveEmptyResenders");
  std::vector<std::shared_ptr<tasklib::keep_registered>> released;
  std::unique_lock guard(resending_.lock);
  for (auto kind = resending_.table.begin(); kind != resending_.table.end();) {
    for (auto entry = kind->second.begin(); entry != kind->second.end();) {
      if (!entry->second.targets.empty()) {
        ++entry;
        continue;
      }
      if (entry->second.registration) released.push_back(std::move(entry->second.registration));
      // erase returns the next entry, so the loop must not advance again on this branch.
      entry = kind->second.erase(entry);
    }
    kind = kind->second.empty() ? resending_.table.erase(kind) : std::next(kind);
  }
  return released;
}

// Tells an entry that lost its targets but still has its handler, {0, true}, from one that does
// not exist, {0, false}. It looks up with find because operator[] would create the entry, which a
// shared lock does not permit.
std::pair<std::size_t, bool> RpcEndpoint::ResendEntryState(notification_type type, const std::string& mask) {
  std::shared_lock guard(resending_.lock);
  const auto kind = resending_.table.find(type);
  if (kind == resending_.table.end()) return {0, false};
  const auto entry = kind->second.find(mask);
  if (entry == kind->second.end()) return {0, false};
  return {entry->second.targets.size(), entry->second.registration != nullptr};
}

// Returns a copy of the list, so the caller can send without holding the lock. The shared pointers
// keep a target alive even if its connection is removed meanwhile.
RpcEndpoint::resender_list RpcEndpoint::GetResenders(notification_type type, const std::string& mask) {
  std::shared_lock guard(resending_.lock);
  const auto kind = resending_.table.find(type);
  if (kind == resending_.table.end()) return {};
  const auto entry = kind->second.find(mask);
  return entry != kind->second.end() ? entry->second.targets : resender_list{};
}

RpcEndpoint::resender_list RpcEndpoint::CollectAllResenders(notification_type lowest) {
  resender_list all;
  // Targets are told apart by address, not by the peer they name. RegisterResendTo makes a
  // separate object for each kind, so a peer that asked for two kinds is listed twice.
  std::set<const ResenderData*> listed;
  std::shared_lock guard(resending_.lock);
  for (const auto& [type, entries] : resending_.table) {
    if (type < lowest) continue;
    for (const auto& [mask, entry] : entries)
      for (const std::shared_ptr<ResenderData>& resender : entry.targets)
        if (listed.insert(resender.get()).second) all.push_back(resender);
  }
  return all;
}

// Closes the table for good. The entries move to a local table under the lock, and their handlers
// are released after it, since a running handler may still need the lock to finish. A second call
// finds an empty table and changes nothing.
void RpcEndpoint::ReleaseResendTable() {
  resend_table table;
  {
    std::unique_lock guard(resending_.lock);
    // Set under the same lock as the swap: a registration either came before and is swapped out
    // with the rest, or comes later and is answered with closed.
    resending_.closed = true;
    table.swap(resending_.table);
    resending_.asked_targets.clear();
    // The room's places are counted by account, so they go back target by target; the owner's
    // targets took none and are passed over.
    for (const auto& [type, entries] : table)
      for (const auto& [mask, entry] : entries)
        for (const std::shared_ptr<ResenderData>& resender : entry.targets)
          if (resender->connection.connection_number != 0)
            room_->asked_targets.give_back(resender->connection.client_account);
  }
  // Releasing a registration waits for the forwarding handler's calls, which read the table.
  for (auto& [type, entries] : table)
    for (auto& [mask, entry] : entries) entry.registration.reset();
}

void RpcEndpoint::ReleaseForwardingQueue() {
  std::shared_ptr<tasklib::task_queue_ifc> queue;  // released outside the lock
  // An ask served meanwhile reads the queue under this lock (and, the table being closed,
  // registers nothing).
  std::unique_lock guard(resending_.lock);
  // Locals are destroyed in reverse order, so the guard unlocks before the queue pointer goes. The
  // member is null afterwards, which is why the table has to be closed first: an event handler
  // registered later would be given no queue.
  queue = std::move(resending_.task_queue);
}

// ---- the owner's targets ----

void RpcEndpoint::ResendToKinds(const char* operation, std::initializer_list<notification_type> kinds,
                                const std::string& mask, const endpoint_descr& target,
                                const sessions_function& sessions) {
  Trace(operation,
        Quoted(mask) + ",(" + Quoted(root::to_narrow(target.name)) + "," + std::to_string(target.naming) + ")");
  // The default connection and the empty asker name mark the target as the owner's. The outcome is
  // not passed on, so a call after the table was closed has no effect.
  RegisterResendTo(std::vector<notification_type>(kinds), mask, ConnectionContextData{}, target, sessions, {});
}

// This method and the four below differ only in the kinds they register; each kind gets its own
// table entry for the mask.
void RpcEndpoint::ResendTo(const std::string& mask, endpoint_descr target, sessions_function sessions) {
  ResendToKinds("ResendTo", {notification_type::event, notification_type::request, notification_type::snowball}, mask,
                target, sessions);
}

void RpcEndpoint::ResendEventsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) {
  ResendToKinds("ResendEventsTo", {notification_type::event}, mask, target, sessions);
}

void RpcEndpoint::ResendRequestsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) {
  ResendToKinds("ResendRequestsTo", {notification_type::request}, mask, target, sessions);
}

void RpcEndpoint::ResendSnowwballsTo(const std::string& mask, endpoint_descr target, sessions_function sessions) {
  ResendToKinds("ResendSnowwballsTo", {notification_type::snowball}, mask, target, sessions);
}

void RpcEndpoint::ResendRequestsOrSnowwballsTo(const std::string& mask, endpoint_descr target,
                                               sessions_function sessions) {
  ResendToKinds("ResendRequestsOrSnowwballsTo", {notification_type::request, notification_type::snowball}, mask, target,
                sessions);
}

// ---- asking a peer ----

std::uint32_t RpcEndpoint::AskToResendToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) {
  return AskToResendEventsToMeImpl(mask, peer, session);
}

void RpcEndpoint::AskToResendEventsToMe(const std::string& mask, endpoint_descr peer, std::uint32_t session) {
  // The kind travels inside the mask's prefix, from which the peer's asked_kinds reads it back.
  AskToResendEventsToMeImpl(AddFullPathParameter(mask, "event", {}), peer, session);
}

void RpcEndpoint::AskToResendRequestsAndSnowballsToMe(const std::string& mask, endpoint_descr peer,
                                                      std::uint32_t session) {
  // Two separate asks: each mask is recorded, repeated and announced on its own, so one can
  // succeed while the other fails.
  AskToResendEventsToMeImpl(AddFullPathParameter(mask, "request", {}), peer, session);
  AskToResendEventsToMeImpl(AddFullPathParameter(mask, "snowball", {}), peer, session);
}

std::uint32_t RpcEndpoint::AskToResendEventsToMeImpl(const std::string& mask, const endpoint_descr& peer,
                                                     std::uint32_t session) {
  const full_endpoint_descr target = FullDescrForSession(peer, session);
  const std::string peer_name = root::to_narrow(target.connection_name);
  Trace("AskToResendEventsToMeImpl", Quoted(mask) + "," + Quoted(peer_name));
  {
    // Recorded before the peer is contacted and kept whatever the outcome, so that RepeatAsks can
    // make the ask once a peer that is not running yet announces itself. A mask asked twice is
    // recorded once, or each announcement would repeat it twice.
    std::lock_guard guard(asks_.lock);
    std::vector<std::string>& masks = asks_.by_peer[target.connection_name];
    if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
  }
  const std::shared_ptr<SecureContextWrapper> context = GetSecureContext(target);
  // Leaves without a result event: success or failure is announced only from AskForResending.
  if (!context) {
    log::Stream(log::level::debug, QEL_SITE) << "Endpoint '" << peer_name << "' is not running";
    return kNotRunning;
  }
  return AskForResending(context, target.connection_name, mask);
}

std::uint32_t RpcEndpoint::AskForResending(const std::shared_ptr<SecureContextWrapper>& context,
                                           const std::wstring& peer_name, const std::string& mask) {
  std::uint32_t status = kNoCallContext;
  if (context->context_v1() != nullptr) {
    // Clears what an earlier call on this thread left behind, which the check below would
    // otherwise take for this call's status. If the wrapper answers 0x80004005 and the last error
    // is 1722, the status becomes 1722; if it is still 0, 0x80004005 stands.
    platform::SetLastError(0);
    status = static_cast<std::uint32_t>(impl::AskForResending(context->context_v1(), mask, full_descr_.connection_name,
                                                              static_cast<platform::LONG>(session_id_)));
    // The wrapper answers a failed call with 0x80004005 and the call's status as the last error.
    if (status == kNotRunning && platform::GetLastError() != 0) status = platform::GetLastError();
    // Requested only once the peer has accepted the ask, and only by an endpoint whose flags want
    // custom data as JSON.
    if (status == 0 && (flags_ & endpoint_flags::ReceiveCustomAsJson) != 0) RequireDataAsJson(context, peer_name);
    if (status != 0)
      log::Stream(log::level::error, QEL_SITE)
          << "qel::event_routing::rpc::impl::RpcEndpoint::AskForResending: Asking of '" << root::to_narrow(peer_name)
          << "' for resending of '" << mask << "' events/requests/snowballs failed with error " << status << ", 0x"
          << hex(status);
  }
  const event::ask_to_resend_to_me_result result{full_descr_.connection_name, peer_name, mask, status};
  // Reached with or without a call, so an ask over a context without a v1 part is announced as
  // failed with 1722, though no error is logged for it.
  SendResultEvent(status == 0 ? kAskSucceededPath : kAskFailedPath, result);
  return status;
}

void RpcEndpoint::RepeatAsks(const std::wstring& peer_name) {
  std::vector<std::string> masks;
  {
    std::lock_guard guard(asks_.lock);
    const auto found = asks_.by_peer.find(peer_name);
    if (found == asks_.by_peer.end() || found->second.empty()) return;
    // Copied so that the lock is not held during the calls to the peer; other threads can record
    // asks meanwhile.
    masks = found->second;
  }
  const std::shared_ptr<SecureContextWrapper> context = GetSecureContext(FullDescrFromConnectionName(peer_name));
  // The masks stay recorded, so the peer's next announcement tries them again.
  if (!context) return;
  // The status is not looked at: a mask that the peer refuses does not keep the others from being
  // asked.
  for (const std::string& mask : masks) AskForResending(context, peer_name, mask);
}

// ---- serving an ask ----

platform::LONG RpcEndpoint::AskForResendingServerImpl(const ConnectionContextData& connection, const std::string& mask,
                                                      const std::wstring& name, std::uint32_t naming,
                                                      std::uint32_t session) {
  // A standard exception from any step is logged and turned into a status, so the asking peer gets
  // an answer instead of the exception passing into the code that serves the call.
  try {
    Trace("AskForResendingServerImpl", std::to_string(connection.client_pid) + "," + Quoted(mask) + "," +
                                           Quoted(root::to_narrow(name)) + "," + std::to_string(naming) + "," +
                                           std::to_string(session));
    // The name is a connection name: one with an object UUID is parsed as Connect parses it.
    endpoint_descr asker = ParseConnectionName(name);
    asker.naming = naming;
    // The name by which RegisterResendTo recognises an asker that already holds a target; it is
    // built from the session as well as from the parsed name.
    const std::wstring asker_name = ConnectionNameForSession(asker, session);
    std::string path;
    const std::vector<notification_type> kinds = asked_kinds(mask, path);
    // Every kind is checked before anything is registered, so a refusal leaves the table as it
    // was. A mask without a prefix asks for all three kinds and is refused as a whole if only its
    // requests are not allowed.
    for (const notification_type type : kinds) {
      const bool allowed =
          type == notification_type::event ? IsEventResendingAllowed(path) : IsRequestOrSnowballResendingAllowed(path);
      if (allowed) continue;
      log::Stream(log::level::debug, QEL_SITE) << "- rejected (event mask).";
      return results::refused;
    }
    // Copied into the function below, which is stored with the target and so must not depend on
    // the endpoint. For session 2 that function returns {2} when the filter lets the message
    // through and an empty list when it does not.
    const routing_filter filter = routing_filter_;
    const sessions_function sessions = [filter, session](notification_type type, const std::string&,
                                                         const routing_parameters& parameters) {
      return filter(type, parameters, session) ? std::vector<std::uint32_t>{session} : std::vector<std::uint32_t>{};
    };
    // Registers the path without its prefix, since the kinds are passed separately: "[event]a.*"
    // becomes the event entry "a.*", the same one that the owner's ResendEventsTo("a.*") uses.
    switch (RegisterResendTo(kinds, path, connection, asker, sessions, asker_name)) {
      case registration_outcome::registered:
        return results::served;
      case registration_outcome::closed:
        return results::endpoint_gone;
      case registration_outcome::over_share:
        // The peer gets the same answer as for a closed table; only the log tells the two apart.
        log_over_share(connection.client_pid);
        return results::endpoint_gone;
    }
    return results::endpoint_gone;
  } catch (const std::exception& failure) {
    log::LogException(log::level::error, QEL_SITE, failure,
                      "qel::event_routing::rpc::impl::RpcEndpoint::AskForResendingServerImpl");
    return results::endpoint_gone;
  }
}

}  // namespace qel::event_routing::rpc::impl
