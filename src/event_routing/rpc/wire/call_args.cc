/*
 * Builds the flat argument lists of the event, request and snowball calls and reads the replies
 * out of the same lists after the call. A payload takes three places: type text, data and byte
 * count; an out value takes the same three, with type and data null until the server fills them.
 * The order in which arguments are appended is the wire order, and it must agree with the `params`
 * indices used for reading.
 */
#include "event_routing/rpc/wire/call_args.h"

#include <gsl/narrow>

#include "event_routing/rpc/wire/interfaces.h"
#include "root/exceptions.h"

namespace qel::event_routing::rpc::impl {
namespace {

using platform::rpc_arg;

// Narrow text travels in `bytes`; `text` is for wide strings.
rpc_arg text_arg(const std::string& text) {
  rpc_arg arg;
  arg.bytes = text;
  return arg;
}

// The bytes and their count, two parameters. A payload above 2 GiB cannot be counted by a long
// (gsl::narrowing_error).
void add_bytes(std::vector<rpc_arg>& args, const std::vector<std::uint8_t>& bytes) {
  rpc_arg data;
  data.bytes.assign(bytes.begin(), bytes.end());
  args.push_back(std::move(data));
  rpc_arg count;
  count.number = gsl::narrow<platform::LONG>(bytes.size());
  args.push_back(std::move(count));
}

void add_payload(std::vector<rpc_arg>& args, const payload& value) {
  args.push_back(text_arg(value.type));
  add_bytes(args, value.bytes);
}

// An out value to be filled: type, data and the in-out length 0.
void add_out(std::vector<rpc_arg>& args) {
  rpc_arg type;
  type.null = true;
  args.push_back(type);
  rpc_arg data;
  data.null = true;
  args.push_back(data);
  // A default argument, whose number is the length 0.
  args.push_back(rpc_arg{});
}

// Without a context the path moves from place 1 to place 0, and everything after it moves with it;
// `context` is then ignored.
std::vector<rpc_arg> start(bool with_context, void* context, const std::string& path) {
  std::vector<rpc_arg> args;
  if (with_context) {
    rpc_arg handle;
    handle.context = context;
    args.push_back(handle);
  }
  args.push_back(text_arg(path));
  return args;
}

}  // namespace

payload PayloadOf(const serialization::IData* data) {
  payload value;
  if (data == nullptr) return value;
  value.type = data->GetTypeName();
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  data->GetSerializedData(bytes, size);
  // A null pointer is accepted with length 0 and gives a payload that has a type but no bytes.
  if (bytes == nullptr && size != 0)
    throw exceptions::error("qel::event_routing::rpc::ToBytePtr: Invalid serialized data");
  if (size != 0) value.bytes.assign(bytes, bytes + size);
  return value;
}

std::vector<rpc_arg> EventArgs(bool with_context, void* context, const std::string& path, const payload& data,
                               const std::vector<std::uint8_t>& parameters) {
  std::vector<rpc_arg> args = start(with_context, context, path);
  add_payload(args, data);
  add_bytes(args, parameters);
  return args;
}

std::vector<rpc_arg> RequestArgs(bool with_context, void* context, const std::string& path, const payload& input,
                                 const std::vector<std::uint8_t>& parameters) {
  // With a context: context 0, path 1, input 2 to 4, output 5 to 7, error 8 to 10, parameters 11
  // and 12.
  std::vector<rpc_arg> args = start(with_context, context, path);
  add_payload(args, input);
  add_out(args);
  add_out(args);
  add_bytes(args, parameters);
  return args;
}

std::vector<rpc_arg> SnowballArgs(bool with_context, void* context, const std::string& path, const payload& input,
                                  const payload& output, const payload& error,
                                  const std::vector<std::uint8_t>& parameters) {
  // Each old value is followed by the place for its new one. With a context: input 2 to 4, output
  // 5 to 7, new output 8 to 10, error 11 to 13, new error 14 to 16, parameters 17 and 18.
  std::vector<rpc_arg> args = start(with_context, context, path);
  add_payload(args, input);
  add_payload(args, output);
  add_out(args);
  add_payload(args, error);
  add_out(args);
  add_bytes(args, parameters);
  return args;
}

payload OutPayload(const std::vector<rpc_arg>& args, unsigned type) {
  payload value;
  if (!args[type].null) value.type = args[type].bytes;
  // The size comes from the data itself; the length argument is not consulted.
  if (!args[type + 1].null) value.bytes.assign(args[type + 1].bytes.begin(), args[type + 1].bytes.end());
  return value;
}

request_reply RequestReplyOf(const std::vector<rpc_arg>& args) {
  return {OutPayload(args, params::request_output_type), OutPayload(args, params::request_error_type)};
}

snowball_reply SnowballReplyOf(const std::vector<rpc_arg>& args) {
  return {OutPayload(args, params::snowball_new_output_type), OutPayload(args, params::snowball_new_error_type)};
}

}  // namespace qel::event_routing::rpc::impl
