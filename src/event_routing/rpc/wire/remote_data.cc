/*
 * Turns a caught exception and what is nested in it into a linked chain of records, and moves such
 * a chain to and from bytes. The conversion, the writer and the reader each walk the chain in a
 * loop, one record at a time, with a pointer to the current record. The SerializableData
 * specialisations at the end wrap writer and reader in blob streams, which lets the serialization
 * module carry the record under its type text.
 */
#include "event_routing/rpc/wire/remote_data.h"

#include <cstdint>
#include <typeinfo>

#include "mi/version_check.h"
#include "serialization/binary_layout.h"

namespace qel::event_routing {
namespace {

// The field order here is the wire order. Nothing in the bytes names a field, so read_fields has
// to change together with this.
void write_fields(serialization::out_stream_ifc& stream, const remote_exception_data& record) {
  serialization::Serialize(stream, record.exceptionType);
  serialization::Serialize(stream, record.message);
  serialization::Serialize(stream, record.code);
}

void read_fields(serialization::in_stream_ifc& stream, remote_exception_data& record) {
  serialization::Deserialize(stream, record.exceptionType);
  serialization::Deserialize(stream, record.message);
  serialization::Deserialize(stream, record.code);
}

// "class " and the demangled name: the spelling peers expect of an exception's type.
std::string type_text(const std::exception& exception) {
  try {
    return "class " + mi::detail::runtime_type_name(typeid(exception));
  } catch (...) {
    // Building the name can itself fail while an exception is being converted; the record then has
    // an empty type but still gets its message and code.
    return {};
  }
}

void fill_from(const std::exception& exception, remote_exception_data& top) {
  remote_exception_data* record = &top;
  const std::exception* current = &exception;
  while (current != nullptr) {
    record->exceptionType = type_text(*current);
    record->message = current->what();
    // The cast goes by the dynamic type, so a framework exception wrapped by
    // std::throw_with_nested still gives its code. Others get 0, which replaces the record's
    // default of -1.
    const auto* framework = dynamic_cast<const exceptions::detail::base*>(current);
    record->code = framework != nullptr ? framework->code() : 0;
    const auto* nesting = dynamic_cast<const std::nested_exception*>(current);
    // Cleared before the rethrow, so that only the std::exception handler below can set it again;
    // a nested object of another type leaves it null and ends the chain.
    current = nullptr;
    // A std::nested_exception made while nothing was being handled holds no pointer, and
    // rethrow_nested would then call std::terminate.
    if (nesting == nullptr || !nesting->nested_ptr()) break;
    try {
      nesting->rethrow_nested();
    } catch (const std::exception& nested) {
      // Kept alive by the nesting exception, which owns the nested one.
      current = &nested;
    } catch (...) {
    }
    if (current == nullptr) break;
    // Added only once a nested std::exception is at hand, so the chain never ends in a blank
    // record.
    record->nestedException = std::make_unique<remote_exception_data>();
    record = record->nestedException.get();
  }
}

}  // namespace

void WriteRemoteExceptionData(serialization::out_stream_ifc& stream, const remote_exception_data& value) {
  write_fields(stream, value);
  // A chain of three is written as fields, 1, fields, 1, fields, 0.
  for (const remote_exception_data* nested = value.nestedException.get(); nested != nullptr;
       nested = nested->nestedException.get()) {
    serialization::Serialize(stream, std::uint8_t{1});
    write_fields(stream, *nested);
  }
  serialization::Serialize(stream, std::uint8_t{0});
}

void ReadRemoteExceptionData(serialization::in_stream_ifc& stream, remote_exception_data& value) {
  remote_exception_data* record = &value;
  for (;;) {
    read_fields(stream, *record);
    std::uint8_t more = 0;
    serialization::Deserialize(stream, more);
    if (more == 0) {
      record->nestedException.reset();
      return;
    }
    // A record the target already holds is reused, and the next pass overwrites its three fields.
    if (!record->nestedException) record->nestedException = std::make_unique<remote_exception_data>();
    record = record->nestedException.get();
  }
}

namespace rpc {

std::shared_ptr<tasklib::keep_registered> RegisterRemoteExceptionDataCreator(
    serialization::IBinSerializationModule& module) {
  return module.RegisterCreator(remote_exception_data::serialization_type_text,
                                [](const std::string&) -> std::shared_ptr<serialization::IData> {
                                  return std::make_shared<serialization::SerializableData<remote_exception_data>>();
                                });
}

remote_exception_data RemoteExceptionDataFrom(const std::exception& exception) {
  remote_exception_data record;
  fill_from(exception, record);
  return record;
}

remote_exception_data RemoteExceptionDataFrom(const std::exception_ptr& exception) {
  remote_exception_data record;
  // Rethrown to reach the object by reference and converted inside the handler, while it is surely
  // alive. A thrown int leaves the record at its defaults.
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& caught) {
    fill_from(caught, record);
  } catch (...) {
  }
  return record;
}

}  // namespace rpc
}  // namespace qel::event_routing

namespace qel::serialization {

template <>
void SerializableData<event_routing::remote_exception_data>::Serialize(
    const event_routing::remote_exception_data& value, std::vector<std::uint8_t>& bytes) const {
  // Filled apart from the caller's vector, which stays as it was if writing throws.
  std::vector<std::uint8_t> written;
  {
    // The inner scope ends the stream before the vector it writes to is moved from.
    out_blob_stream stream(written);
    event_routing::WriteRemoteExceptionData(stream, value);
    stream.finish();
  }
  bytes = std::move(written);
}

template <>
void SerializableData<event_routing::remote_exception_data>::Deserialize(event_routing::remote_exception_data& value,
                                                                         const std::vector<std::uint8_t>& bytes) const {
  in_blob_ref_stream stream(bytes);
  event_routing::ReadRemoteExceptionData(stream, value);
}

}  // namespace qel::serialization
