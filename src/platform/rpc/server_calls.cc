// Serving the calls of local RPC (see server_state.h): registrations, context handles and the
// associations of clients, answers and faults.
#include <cstring>
#include <functional>

#include "platform/rpc/server_pool.h"
#include "platform/rpc/server_state.h"
#include "platform/securitybaseapi.h"

namespace qel::platform::rpc {
namespace {

thread_local const call_info* t_call = nullptr;

bool has_contexts(const rpc_procedure& definition) {
  for (unsigned i = 0; i < definition.param_count; ++i)
    if (is_context(definition.params[i].kind)) return true;
  return false;
}

// The registration serving the call: RPC_S_UNKNOWN_IF, RPC_S_UNKNOWN_MGR_TYPE.
RPC_STATUS find_registration(const frame_header& header, std::shared_ptr<registration>& found) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  UUID type{};
  if (!s.object_types.empty())
    if (auto mapped = s.object_types.find(uuid_key(header.object)); mapped != s.object_types.end())
      type = mapped->second;
  bool interface_known = false;
  for (const auto& candidate : s.registrations) {
    const RPC_SYNTAX_IDENTIFIER& id = candidate->definition->id;
    if (!same_uuid(id.SyntaxGUID, header.interface_id.SyntaxGUID) ||
        id.SyntaxVersion.MajorVersion != header.interface_id.SyntaxVersion.MajorVersion ||
        id.SyntaxVersion.MinorVersion < header.interface_id.SyntaxVersion.MinorVersion)
      continue;
    interface_known = true;
    if (same_uuid(candidate->type, type)) {
      found = candidate;
      return RPC_S_OK;
    }
  }
  return interface_known ? RPC_S_UNKNOWN_MGR_TYPE : RPC_S_UNKNOWN_IF;
}

// Context ids of the call into the routine's pointers: each must be open, of the parameter's
// type and of this connection's client.
RPC_STATUS resolve_contexts(const rpc_procedure& definition, const std::vector<std::uint64_t>& ids,
                            const server_connection& connection, std::vector<rpc_arg>& args) {
  if (!has_contexts(definition)) return RPC_S_OK;
  auto& s = state();
  std::lock_guard guard(s.lock);
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::in_context && param.kind != rpc_param_kind::inout_context) continue;
    if (ids[i] == 0) {
      if (param.kind == rpc_param_kind::in_context) return RPC_X_SS_IN_NULL_CONTEXT;
      continue;
    }
    auto found = s.contexts.find(ids[i]);
    if (found == s.contexts.end() || found->second.type != param.context_type ||
        found->second.association != connection.association)
      return RPC_X_SS_CONTEXT_MISMATCH;
    args[i].context = found->second.pointer;
  }
  return RPC_S_OK;
}

// A context handle closed or run down (the state's lock held): its client holds one less.
std::map<std::uint64_t, server_context>::iterator erase_context(
    server_state& s, std::map<std::uint64_t, server_context>::iterator context) {
  if (const auto owner = s.associations.find(context->second.association); owner != s.associations.end())
    --owner->second.contexts;
  return s.contexts.erase(context);
}

// The routine's context pointers into ids: new ones open, null ones close (no run-down).
std::vector<std::uint64_t> record_contexts(const rpc_procedure& definition, const std::vector<std::uint64_t>& in_ids,
                                           const server_connection& connection, const rpc_interface* made_by,
                                           const std::vector<rpc_arg>& args) {
  auto& s = state();
  std::vector<std::uint64_t> ids(definition.param_count, 0);
  if (!has_contexts(definition)) return ids;
  std::lock_guard guard(s.lock);
  for (unsigned i = 0; i < definition.param_count; ++i) {
    const rpc_param& param = definition.params[i];
    if (param.kind != rpc_param_kind::inout_context && param.kind != rpc_param_kind::out_context) continue;
    const std::uint64_t had = param.kind == rpc_param_kind::inout_context ? in_ids[i] : 0;
    if (had != 0) {
      auto found = s.contexts.find(had);
      if (found == s.contexts.end()) continue;  // ran down meanwhile
      if (args[i].context == nullptr) {
        erase_context(s, found);
        continue;
      }
      found->second.pointer = args[i].context;
      ids[i] = had;
      continue;
    }
    if (args[i].context == nullptr) continue;
    ids[i] = s.next_context++;
    s.contexts.emplace(ids[i], server_context{param.context_type, args[i].context, connection.association, made_by});
    if (const auto owner = s.associations.find(connection.association); owner != s.associations.end())
      ++owner->second.contexts;
  }
  return ids;
}

// Runs a call and answers it, on a thread committed to it: a job's commit ends with the answer,
// before the call counts as done; the reader's (`turn` given) stays until it leaves the
// connection. On the reader's thread the watch ends before the answer, so that what the caller
// does next is read here; false when another thread has become the reader meanwhile.
bool run_call(const std::shared_ptr<server_connection>& connection, const std::shared_ptr<registration>& serving,
              frame call, std::vector<rpc_arg> args, std::vector<std::uint64_t> in_ids,
              const std::uint64_t* turn = nullptr) {
  const rpc_interface& definition = *serving->definition;
  const rpc_procedure& procedure = definition.procedures[call.header.procedure];
  const rpc_routine routine = serving->epv != nullptr ? serving->epv[call.header.procedure] : procedure.routine;
  call_info info{connection, call.header.object};
  {
    std::lock_guard guard(state().lock);
    state().calls.insert(&info);
  }
  rpc_server_call server_call{const_cast<call_info*>(&info), args, 0, call.header.interface_id, call.header.procedure};
  RPC_STATUS fault = RPC_S_OK;
  t_call = &info;
  try {
    if (routine == nullptr) throw rpc_exception(RPC_S_PROCNUM_OUT_OF_RANGE);
    routine(server_call);
  } catch (const rpc_exception& failure) {
    fault = failure.status();
  } catch (...) {
    fault = RPC_S_CALL_FAILED;
  }
  t_call = nullptr;
  RevertToSelf();  // the thread serves other callers next
  {
    std::lock_guard guard(state().lock);
    state().calls.erase(&info);
  }
  const bool still_reader = turn == nullptr || end_call_here(*connection, *turn);
  frame_header header = call.header;
  // The reader's thread writes the reply into the connection's kept buffer (its own while it
  // reads the connection).
  std::string reply = turn != nullptr && still_reader ? std::move(connection->kept_reply) : std::string();
  if (fault != RPC_S_OK) {
    header.type = frame_type::fault;
    reply.clear();
    put_u32(reply, static_cast<std::uint32_t>(fault));
  } else {
    const auto ids = record_contexts(procedure, in_ids, *connection, &definition, args);
    header.type = frame_type::reply;
    encode_reply_body(procedure, server_call.result, args, ids, reply);
  }
  send_or_queue(*connection, header, reply);  // a reply the peer does not take at once waits there
  if (turn != nullptr && still_reader)
    keep_call_buffers(*connection, std::move(call.body), std::move(args), std::move(reply));
  serving->in_flight.fetch_sub(1);
  if (turn == nullptr) pool::uncommit();
  call_done(connection);
  return still_reader;
}

// Admits a call within its connection's, its process's and its interface's share of calls in
// flight: beyond any of them it is refused as the interface's own limit refuses, on its own
// connection only, so that one peer's calls cannot take those another peer needs. An admitted
// call counts until it is answered (call_done); its answer never waits for the peer.
RPC_STATUS admit_call(server_connection& connection, registration& serving) {
  {
    std::lock_guard guard(connection.lock);  // the reader's: the connection cannot end meanwhile
    if (connection.in_flight >= connection.limits.calls_per_connection) return RPC_S_SERVER_TOO_BUSY;
    ++connection.in_flight;
  }
  const bool counted = count_call(connection.peer.pid, connection.peer.uid, connection.limits);
  if (counted && serving.in_flight.fetch_add(1) < serving.max_calls) return RPC_S_OK;
  if (counted) {
    serving.in_flight.fetch_sub(1);
    uncount_call(connection.peer.pid, connection.peer.uid);
  }
  std::lock_guard guard(connection.lock);
  --connection.in_flight;
  return RPC_S_SERVER_TOO_BUSY;
}

// A call admitted to run that finds no thread: it is refused, and the server goes on.
void refuse_for_want_of_threads(const std::shared_ptr<server_connection>& connection,
                                const std::shared_ptr<registration>& serving, std::uint32_t call_id) {
  serving->in_flight.fetch_sub(1);
  refuse_call(*connection, call_id, RPC_S_OUT_OF_RESOURCES);
  call_done(connection);
}

}  // namespace

server_state& state() {
  static auto* made = new server_state;
  return *made;
}

std::array<unsigned char, sizeof(UUID)> uuid_key(const UUID& uuid) {
  std::array<unsigned char, sizeof(UUID)> key;
  std::memcpy(key.data(), &uuid, sizeof uuid);
  return key;
}

bool same_uuid(const UUID& a, const UUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void refuse_call(server_connection& connection, std::uint32_t call_id, RPC_STATUS status) {
  frame_header header;
  header.type = frame_type::fault;
  header.call_id = call_id;
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(status));
  send_or_queue(connection, header, body);
}

RPC_STATUS judge_call_header(server_connection& connection, const frame_header& header, std::uint32_t length) {
  std::shared_ptr<registration> serving;
  if (const RPC_STATUS status = find_registration(header, serving); status != RPC_S_OK) return status;
  if (header.procedure >= serving->definition->procedure_count) return RPC_S_PROCNUM_OUT_OF_RANGE;
  if (length > serving->max_size) return RPC_X_BAD_STUB_DATA;
  // A body that what is left of the peer's shares could not hold is refused now; one admitted
  // holds only the memory made for its bytes as they come.
  if (!has_room(connection.budget, length, connection.limits)) return RPC_S_SERVER_TOO_BUSY;
  const std::size_t waiting = bytes_waiting(connection.socket.get());
  const std::size_t first = connection.parser.collect_taken_bytes(waiting);
  if (!reserve_bytes(connection.budget, first, connection.limits)) return RPC_S_SERVER_TOO_BUSY;
  connection.reserved = first;
  connection.frame_call = header.call_id;
  connection.parser.collect_taken(waiting);
  recount_kept_buffers(connection);  // a kept body buffer too small for the body went
  return RPC_S_OK;
}

bool serve_call(const std::shared_ptr<server_connection>& connection, frame call, bool here) {
  const std::uint32_t call_id = call.header.call_id;
  std::shared_ptr<registration> serving;
  RPC_STATUS status = find_registration(call.header, serving);
  if (status == RPC_S_OK && call.header.procedure >= serving->definition->procedure_count)
    status = RPC_S_PROCNUM_OUT_OF_RANGE;
  if (status == RPC_S_OK && call.body.size() > serving->max_size) status = RPC_X_BAD_STUB_DATA;
  // The reader's kept parameters take this call's (a call handed to another thread takes them along).
  std::vector<rpc_arg> args = std::move(connection->kept_args);
  std::vector<std::uint64_t> ids;
  if (status == RPC_S_OK) {
    const rpc_procedure& procedure = serving->definition->procedures[call.header.procedure];
    if (!decode_call_body(procedure, call.body, args, ids))
      status = RPC_X_BAD_STUB_DATA;
    else
      status = resolve_contexts(procedure, ids, *connection, args);
  }
  if (status == RPC_S_OK) status = admit_call(*connection, *serving);
  if (status != RPC_S_OK) {
    connection->kept_args = std::move(args);  // still the reader's for the next call
    refuse_call(*connection, call_id, status);
    return true;
  }
  bool still_reader = true;
  if (here) {
    // The last free serving thread runs no routine: it would leave no thread to read the
    // connections meanwhile.
    if (!pool::commit_reader()) {
      refuse_for_want_of_threads(connection, serving, call_id);
      return true;
    }
    std::uint64_t turn = 0;
    if (begin_call_here(*connection, turn, still_reader))
      return run_call(connection, serving, std::move(call), std::move(args), std::move(ids), &turn);
  }
  pool::post([connection, serving, call = std::move(call), args = std::move(args), ids = std::move(ids)]() mutable {
    if (!pool::commit()) {
      refuse_for_want_of_threads(connection, serving, call.header.call_id);
      return;
    }
    run_call(connection, serving, std::move(call), std::move(args), std::move(ids));
  });
  return still_reader;
}

void run_down(const std::function<bool(const server_context&)>& which) {
  std::vector<server_context> ended;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    for (auto it = s.contexts.begin(); it != s.contexts.end();) {
      if (!which(it->second)) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = erase_context(s, it);
    }
  }
  for (const auto& context : ended)
    if (context.type->rundown != nullptr) context.type->rundown(context.pointer);
}

// Joins the connection to the client that holds the context handle named in the join frame's
// body: a connection of the same process (and account) only, before its first call. Any other
// is refused (a fault for the connection itself) and ends.
bool join_association(server_connection& connection, const std::string& body) {
  std::uint64_t id = 0;
  bool joined = false;
  if (decode_join_body(body, id)) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto context = s.contexts.find(id);
    const auto target =
        context == s.contexts.end() ? s.associations.end() : s.associations.find(context->second.association);
    if (target != s.associations.end() && target->first != connection.association &&
        target->second.pid == connection.peer.pid && target->second.uid == connection.peer.uid) {
      s.associations.erase(connection.association);  // its own, which has no handles yet
      connection.association = target->first;
      ++target->second.connections;
      joined = true;
    }
  }
  if (!joined) refuse_call(connection, 0, RPC_X_SS_CONTEXT_MISMATCH);
  return joined;
}

void leave_association(const server_connection& connection) {
  auto& s = state();
  std::uint64_t ended = 0;
  {
    std::lock_guard guard(s.lock);
    const auto found = s.associations.find(connection.association);
    if (found != s.associations.end() && --found->second.connections == 0) {
      if (found->second.contexts > 0) ended = found->first;
      s.associations.erase(found);
    }
  }
  if (ended != 0) {
    // Run-downs are routines: without a spare serving thread they still run.
    const bool committed = pool::commit();
    run_down([ended](const server_context& context) { return context.association == ended; });
    if (committed) pool::uncommit();
  }
  std::lock_guard guard(s.lock);  // counted until its handles have run down
  --s.connections;
}

bool holds_contexts(const server_connection& connection) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.associations.find(connection.association);
  return found != s.associations.end() && found->second.contexts > 0;
}

const call_info* call_of(RPC_BINDING_HANDLE binding, RPC_STATUS& status) {
  if (binding == nullptr) {
    status = t_call != nullptr ? RPC_S_OK : RPC_S_NO_CALL_ACTIVE;
    return t_call;
  }
  std::lock_guard guard(state().lock);
  auto* call = static_cast<const call_info*>(binding);
  if (state().calls.count(call) == 0) {
    status = RPC_S_INVALID_BINDING;
    return nullptr;
  }
  status = RPC_S_OK;
  return call;
}

}  // namespace qel::platform::rpc
