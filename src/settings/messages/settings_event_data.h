// The data of the settings events. A serving process tells its clients that a property changed
// (the path alone, or the path with its new value) and that it is ready to serve; a client tells
// the serving process which paths it watches. The plain change carries the built-in "wstring"
// data; every other payload is a tuple, created in the receiving process under its type text,
// which travels with its bytes. The texts are fixed in the other compiler's spelling.
//
// Binary form: the elements in order, little-endian, no header and no padding. A wide string is a
// u32 count of UTF-16 units and the units; a bool one byte (1 or 0); the integers 4 and 8 bytes;
// a list of wide strings a u32 count and each string; a byte vector a u32 count and the bytes.
// The empty tuple has no bytes at all.
//
// JSON form: an array with one element per tuple element: a string (UTF-8), true or false, an
// integer, an array of strings, an array of numbers 0 to 255 (null reads as an empty list or
// blob); [] for the empty tuple. Missing data converts to JSON null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "serialization/register_type.h"

namespace qel::settings {

// The event paths.
inline constexpr const char* kPropertyChangedEvent = "app.settings.PropertyChanged";
inline constexpr const char* kPropertyChangedNullEvent = "app.settings.PropertyChangedNull";
inline constexpr const char* kPropertyChangedBoolEvent = "app.settings.PropertyChangedBool";
inline constexpr const char* kPropertyChangedInt32Event = "app.settings.PropertyChangedInt32";
inline constexpr const char* kPropertyChangedInt64Event = "app.settings.PropertyChangedInt64";
inline constexpr const char* kPropertyChangedStringEvent = "app.settings.PropertyChangedString";
inline constexpr const char* kPropertyChangedStringVectorEvent = "app.settings.PropertyChangedStringVector";
inline constexpr const char* kPropertyChangedBlobEvent = "app.settings.PropertyChangedBlob";
inline constexpr const char* kServerReadyEvent = "app.settings.ServerReady";
inline constexpr const char* kAnnounceRegisteredNotificationsEvent = "app.settings.AnnounceRegisteredNotifications";
inline constexpr const char* kAnnounceRegisteredNotifications2Event = "app.settings.AnnounceRegisteredNotifications2";
// Sent by the RPC bridge with the connection name of the endpoint that announces itself.
inline constexpr const char* kEndpointInitializedEvent = "event_routing.rpc.endpoint.initialized";
// The bridge's channel of the events that reach every endpoint without a handshake.
inline constexpr const char* kAdHocChannel = "rpc_adhoc";
// Broadcast in the serving process by the RPC bridge when a peer's connection record is made and
// when it goes, with the peer's process id in "rpc_sender_process".
inline constexpr const char* kEndpointConnectedEvent = "event_routing.rpc.endpoint.connected";
inline constexpr const char* kEndpointDisconnectedEvent = "event_routing.rpc.endpoint.disconnected";

// The payloads; "path" is the full text of a property path.
using PropertyChangedNullData = std::tuple<std::wstring>;                                     // path
using PropertyChangedBoolData = std::tuple<std::wstring, bool>;                               // path, new value
using PropertyChangedInt32Data = std::tuple<std::wstring, std::int32_t>;                      // path, new value
using PropertyChangedInt64Data = std::tuple<std::wstring, std::int64_t>;                      // path, new value
using PropertyChangedStringData = std::tuple<std::wstring, std::wstring>;                     // path, new value
using PropertyChangedStringVectorData = std::tuple<std::wstring, std::vector<std::wstring>>;  // path, new value
using PropertyChangedBlobData = std::tuple<std::wstring, std::vector<std::byte>>;             // path, new value
using ServerReadyData = std::tuple<>;
// Both announcements: the watched paths.
using AnnouncedPathsData = std::tuple<std::vector<std::wstring>>;

// The blob payload's bytes and the settings value's bytes, at both ends of the event.
inline std::vector<std::byte> ToEventBytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::byte> result(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) result[i] = std::byte{bytes[i]};
  return result;
}
inline std::vector<std::uint8_t> FromEventBytes(const std::vector<std::byte>& bytes) {
  std::vector<std::uint8_t> result(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) result[i] = std::to_integer<std::uint8_t>(bytes[i]);
  return result;
}

// The type texts of the payloads, as they travel.
inline constexpr const char* kPropertyChangedNullTypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > "
    ">";
inline constexpr const char* kPropertyChangedBoolTypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,bool>";
inline constexpr const char* kPropertyChangedInt32TypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,int>";
inline constexpr const char* kPropertyChangedInt64TypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,__int64>";
inline constexpr const char* kPropertyChangedStringTypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > >";
inline constexpr const char* kPropertyChangedStringVectorTypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,class std::vector<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
    "std::allocator<wchar_t> >,class std::allocator<class std::basic_string<wchar_t,struct "
    "std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >";
inline constexpr const char* kPropertyChangedBlobTypeText =
    "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> "
    ">,class std::vector<enum std::byte,class std::allocator<enum std::byte> > >";
inline constexpr const char* kServerReadyTypeText = "class std::tuple<>";
inline constexpr const char* kAnnouncedPathsTypeText =
    "class std::tuple<class std::vector<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
    "std::allocator<wchar_t> >,class std::allocator<class std::basic_string<wchar_t,struct "
    "std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >";

// The type text of each payload: settings_event_data<T>::type_text.
template <typename T>
struct settings_event_data;
#define QEL_SETTINGS_EVENT_DATA(payload, text)     \
  template <>                                      \
  struct settings_event_data<payload> {            \
    static constexpr const char* type_text = text; \
  }
QEL_SETTINGS_EVENT_DATA(PropertyChangedNullData, kPropertyChangedNullTypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedBoolData, kPropertyChangedBoolTypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedInt32Data, kPropertyChangedInt32TypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedInt64Data, kPropertyChangedInt64TypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedStringData, kPropertyChangedStringTypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedStringVectorData, kPropertyChangedStringVectorTypeText);
QEL_SETTINGS_EVENT_DATA(PropertyChangedBlobData, kPropertyChangedBlobTypeText);
QEL_SETTINGS_EVENT_DATA(ServerReadyData, kServerReadyTypeText);
QEL_SETTINGS_EVENT_DATA(AnnouncedPathsData, kAnnouncedPathsTypeText);
#undef QEL_SETTINGS_EVENT_DATA

template <typename T>
concept SettingsEventPayload = requires {
  settings_event_data<T>::type_text;
};

// Registers T with the binary serialization module and its JSON converters with the JSON
// conversion module, for the rest of the run. Once per process: the handler registrations and the
// typed event senders share this one registration (a sender's own first use goes through it too),
// and a caller that races the first one waits until its registration is complete.
template <SettingsEventPayload T>
void RegisterSettingsEventData() {
  serialization::register_type_for_run<T>();
}

}  // namespace qel::settings
