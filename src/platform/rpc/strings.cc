// UUIDs and string bindings of local RPC.
#include "platform/rpc/strings.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

namespace qel::platform::rpc {
namespace {

// Serves as the template of the text form: parse_uuid takes the length of 36 and the places of the
// four hyphens from it.
constexpr std::wstring_view kNilText = L"00000000-0000-0000-0000-000000000000";

// The digit's value from 0 to 15, or -1 for any other character, so callers can test the sign.
int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool is_ncalrpc(std::wstring_view protseq) {
  constexpr std::wstring_view kNcalrpc = L"ncalrpc";
  // Equal lengths come first, so that the loop's index stays inside kNcalrpc.
  if (protseq.size() != kNcalrpc.size()) return false;
  for (std::size_t i = 0; i < protseq.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(protseq[i]))) != kNcalrpc[i]) return false;
  return true;
}

}  // namespace

std::wstring uuid_text(const UUID& uuid) {
  // The text takes 36 characters and a terminator; the limit given to swprintf counts wide
  // characters, not bytes.
  wchar_t text[40];
  std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid.Data1, uuid.Data2, uuid.Data3,
                uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6],
                uuid.Data4[7]);
  return text;
}

// Writes uuid only once the whole text has passed, so a false result leaves it as it was.
bool parse_uuid(std::wstring_view text, UUID& uuid) {
  if (text.size() != kNilText.size()) return false;
  std::uint8_t bytes[16] = {};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kNilText[i] == L'-') {
      if (text[i] != L'-') return false;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return false;
    // Two digits make a byte, the high one first: "5a" stores 0x05, then 0x05 << 4 | 0x0a, which
    // is 0x5a. The 32 digits left beside the hyphens fill the 16 bytes exactly.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  // The first three groups are numbers written with the highest digit first, so they are put
  // together by shifts, whatever the machine's byte order; Data4 is an array of bytes and is
  // copied in order.
  uuid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  uuid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  uuid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(uuid.Data4, bytes + 8, 8);
  return true;
}

RPC_STATUS parse_string_binding(std::wstring_view text, string_binding& parts) {
  // Drops what an earlier parse left, so parts missing from this text come out empty; text must
  // therefore not point into parts.
  parts = {};
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring_view::npos) return RPC_S_INVALID_STRING_BINDING;
  std::wstring_view head = text.substr(0, colon);
  // The '@' is sought only before the first colon, so one inside the endpoint stays part of the
  // endpoint.
  if (const std::size_t at = head.find(L'@'); at != std::wstring_view::npos) {
    parts.object = head.substr(0, at);
    head = head.substr(at + 1);
  }
  if (head.empty()) return RPC_S_INVALID_STRING_BINDING;
  parts.protseq = head;
  const std::wstring_view tail = text.substr(colon + 1);
  const std::size_t open = tail.find(L'[');
  parts.address = tail.substr(0, open);
  if (open == std::wstring_view::npos) return RPC_S_OK;
  // A '[' was found, so tail is not empty and back() is valid. Text after the last bracket, as in
  // "[a]b", is refused here.
  if (tail.back() != L']' || tail.size() < open + 2) return RPC_S_INVALID_STRING_BINDING;
  // For the tail "[a[1]]", open is 0 and the size 6, so four characters from index 1 are taken:
  // "a[1]".
  parts.endpoint = tail.substr(open + 1, tail.size() - open - 2);
  // Tells "ncalrpc:[]" from "ncalrpc:", which both leave endpoint empty.
  parts.has_endpoint = true;
  return RPC_S_OK;
}

std::wstring compose_string_binding(const UUID& object, const std::wstring& endpoint) {
  std::wstring text;
  if (!UuidIsNil(object)) text = uuid_text(object) + L"@";
  return text + L"ncalrpc:[" + endpoint + L"]";
}

wchar_t* new_rpc_string(const std::wstring& text) {
  // Allocated as an array to match the delete[] in RpcStringFreeW; nothrow turns a failed
  // allocation into the null that callers check.
  auto* copy = new (std::nothrow) wchar_t[text.size() + 1];
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace qel::platform::rpc

namespace qel::platform {

bool UuidIsNil(const UUID& uuid) {
  static constexpr UUID kNil{};
  return std::memcmp(&uuid, &kNil, sizeof uuid) == 0;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  std::uint8_t bytes[16] = {};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // it has; uuid is untouched until all 16 have come.
  while (got < sizeof bytes) {
    const ssize_t read = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return RPC_S_OUT_OF_MEMORY;
    got += static_cast<std::size_t>(read);
  }
  uuid->Data1 = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  uuid->Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  // Keeps the low 12 bits and sets the top four to 4: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(uuid->Data4, bytes + 8, sizeof uuid->Data4);
  // The top two bits become 10: 0xFF turns into 0xBF.
  uuid->Data4[0] = static_cast<std::uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_ARG;
  *text = rpc::new_rpc_string(rpc::uuid_text(*uuid));
  return *text == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  // No text, null or empty, succeeds and means the nil UUID.
  if (text == nullptr || *text == L'\0') {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  UUID parsed{};
  if (!rpc::parse_uuid(text, parsed)) return RPC_S_INVALID_STRING_UUID;
  *uuid = parsed;
  return RPC_S_OK;
}

RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq, RPC_WSTR network_address, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* string_binding) {
  auto given = [](RPC_WSTR text) { return text != nullptr && *text != L'\0'; };
  if (string_binding == nullptr || !given(protseq) || given(network_address) || given(options))
    return RPC_S_INVALID_ARG;
  std::wstring text;
  if (given(object_uuid)) {
    // Parsing and writing the object again checks it and makes it lowercase; unlike
    // compose_string_binding, this keeps a nil object in the text.
    UUID object{};
    if (!rpc::parse_uuid(object_uuid, object)) return RPC_S_INVALID_STRING_UUID;
    text = rpc::uuid_text(object) + L"@";
  }
  text += protseq;
  text += L":";
  // Without an endpoint the brackets are left out too, giving "ncalrpc:", which
  // judge_string_binding refuses.
  if (given(endpoint)) text += L"[" + std::wstring(endpoint) + L"]";
  *string_binding = rpc::new_rpc_string(text);
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* object_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_address, RPC_WSTR* endpoint, RPC_WSTR* options) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  rpc::string_binding parts;
  if (const RPC_STATUS status = rpc::parse_string_binding(string_binding, parts); status != RPC_S_OK) return status;
  const std::pair<RPC_WSTR*, const std::wstring*> outs[] = {{object_uuid, &parts.object},
                                                            {protseq, &parts.protseq},
                                                            {network_address, &parts.address},
                                                            {endpoint, &parts.endpoint}};
  static const std::wstring kNone;
  for (const auto& [out, value] : outs)
    if (out != nullptr) *out = nullptr;
  if (options != nullptr) *options = nullptr;
  bool failed = false;
  // The |= does not stop at the first failure, so each requested output holds a string or null
  // when the clean-up below runs.
  for (const auto& [out, value] : outs)
    if (out != nullptr) failed |= (*out = rpc::new_rpc_string(*value)) == nullptr;
  if (options != nullptr) failed |= (*options = rpc::new_rpc_string(kNone)) == nullptr;
  if (!failed) return RPC_S_OK;
  // All or nothing: strings already made are freed and their pointers reset to null; freeing a
  // null one does nothing.
  for (const auto& [out, value] : outs)
    if (out != nullptr) RpcStringFreeW(out);
  if (options != nullptr) RpcStringFreeW(options);
  return RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
  if (string == nullptr) return RPC_S_INVALID_ARG;
  delete[] * string;
  *string = nullptr;
  return RPC_S_OK;
}

namespace rpc {
// The checks of RpcBindingFromStringBindingW: protocol, object and endpoint.
RPC_STATUS judge_string_binding(std::wstring_view text, UUID& object, std::wstring& endpoint) {
  string_binding parts;
  if (const RPC_STATUS status = parse_string_binding(text, parts); status != RPC_S_OK) return status;
  if (!is_ncalrpc(parts.protseq)) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  // Tests has_endpoint rather than the endpoint's text, so "ncalrpc:[]" passes with an empty
  // endpoint.
  if (!parts.address.empty() || !parts.has_endpoint) return RPC_S_INVALID_STRING_BINDING;
  // Stays nil when the text names no object; it is reset even if the UUID then proves invalid,
  // while endpoint is set only on success.
  object = UUID{};
  if (!parts.object.empty() && !parse_uuid(parts.object, object)) return RPC_S_INVALID_STRING_UUID;
  endpoint = parts.endpoint;
  return RPC_S_OK;
}
}  // namespace rpc

}  // namespace qel::platform
