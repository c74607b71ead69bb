// The binary form of remote_exception_data (the error value of a request or snowball call), its
// creator under "struct qel::event_routing::remote_exception_data", and the rule by which a
// caught exception becomes such a chain.
#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "event_routing/remote/remote_exception_data.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/data_types.h"
#include "serialization/streams.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing {

// The record's type, message (u32 byte count, then the bytes) and code (i32); then per nested
// record a byte 1 and its three fields; then a byte 0. Little-endian, no header.
void WriteRemoteExceptionData(serialization::out_stream_ifc& stream, const remote_exception_data& value);
// The reverse: a byte 0 ends the chain (freeing what the target held below), any other byte
// value reads one more record. Too few bytes: the input stream's error.
void ReadRemoteExceptionData(serialization::in_stream_ifc& stream, remote_exception_data& value);

namespace rpc {

// The creator of a SerializableData holding a default record, for as long as the cookie lives.
std::shared_ptr<tasklib::keep_registered> RegisterRemoteExceptionDataCreator(
    serialization::IBinSerializationModule& module);

// Type (the undecorated name of the dynamic type), message, code (the framework's code, else 0)
// and, down the whole nesting, each nested std::exception; anything else nested is dropped.
// Never throws for the exception it converts.
remote_exception_data RemoteExceptionDataFrom(const std::exception& exception);
// The record of the pointer's exception (not null); defaults for one that is no std::exception.
remote_exception_data RemoteExceptionDataFrom(const std::exception_ptr& exception);

}  // namespace rpc
}  // namespace qel::event_routing

namespace qel::serialization {
template <>
void SerializableData<event_routing::remote_exception_data>::Serialize(
    const event_routing::remote_exception_data& value, std::vector<std::uint8_t>& bytes) const;
template <>
void SerializableData<event_routing::remote_exception_data>::Deserialize(event_routing::remote_exception_data& value,
                                                                         const std::vector<std::uint8_t>& bytes) const;
}  // namespace qel::serialization
