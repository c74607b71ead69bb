// Data values and the caller's identity as they cross the serving side: a value's wire form
// (type name, bytes, length) into a holder and back into memory of the RPC allocator, and the
// routing parameters that name the calling process and carry its impersonation token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "event_routing/routing_parameters.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing::rpc {

// A null or empty type name is no data (success, empty holder). A registered type name gives
// data that reads the bytes on first use; an unknown one fails unless `keep_unknown`, which
// gives "struct qel::serialization::unknown_data" holding the type name and a copy of the bytes.
bool DataFromWire(serialization::holder_ptr& holder, const char* type_name, const std::uint8_t* data,
                  std::uint32_t length, bool keep_unknown);

// The data's type name (zero-terminated), its bytes and their count, in memory of
// MIDL_user_allocate; no data: an empty type name, no bytes, 0. False when memory runs out
// (nothing is left allocated, the outs stay null).
bool DataToWire(const serialization::IData* data, char** type_name, std::uint8_t** bytes, std::uint32_t* length);

// On the thread of the call being served: the account the caller runs as, as a key
// (systools::sid_account_key); empty when it cannot be had.
std::string CallerAccount();

// On the thread of the call being served: a "rpc_impersonation_token" that came with the
// message removed, "rpc_sender_process" and "rpc_sender_session" of the
// caller (a caller the runtime cannot name is process 0; a session that cannot be read is
// 0xFFFFFFFF), the first hop's "rpc_original_sender_*" kept, and "rpc_impersonation_token"
// with a token of the caller's identity that `cookie` owns (released: the handle is closed).
void AddSenderProcessInfo(routing_parameters& parameters, std::shared_ptr<tasklib::keep_registered>& cookie);

}  // namespace qel::event_routing::rpc
