// regtool: reads and writes the registry store through the platform layer, as "another program"
// for tests and to lay out an installation for the demo.
//
//   regtool set KEY VALUE TYPE [DATA...] [--volatile]   write a value (creating the key)
//   regtool get KEY VALUE                               print a value's data
//   regtool del KEY [VALUE]                             delete a value, or the key with its tree
//   regtool list KEY                                    print subkeys ("[name]") and values
//   regtool fill KEY PREFIX COUNT                       write COUNT DWORDs PREFIX0.. one by one
//
// KEY starts with HKLM, HKCU, HKCR, HKU or their long names, then '\' and the subkey path.
// TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one DATA argument per string), REG_DWORD,
// REG_QWORD (decimal or 0x hexadecimal), REG_BINARY (hexadecimal digits) or REG_NONE.
// Exit status: 0, 64 for a bad command line, else the Windows error (1 when beyond 255).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

namespace {

namespace p = qel::platform;
namespace u = qel::platform::unicode;

constexpr int usage_status = 64;

// Thrown by the helpers below and caught in main, which prints both fields and derives the exit
// status from `code`.
struct failure {
  std::string what;
  long code;
};

// Turns a status other than success into a failure. It throws, so a caller that holds a key handle
// closes it first where it can keep the status.
void check(long status, const std::string& what) {
  if (status != p::ERROR_SUCCESS) throw failure{what, status};
}

struct key_name {
  p::HKEY root;
  std::wstring path;
};

// Splits at the first backslash only: "HKCU\Software\Demo" gives the root HKCU and the path
// "Software\Demo". Without a backslash the whole text is the root and the path is empty. Root
// names are compared with their case.
key_name parse_key(std::string_view text) {
  const auto at = text.find('\\');
  const std::string_view root = text.substr(0, at);
  const std::wstring path = at == std::string_view::npos ? L"" : u::utf8_to_wide(text.substr(at + 1));
  struct named_root {
    const char* short_name;
    const char* long_name;
    p::HKEY key;
  };
  const named_root roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", p::HKEY_LOCAL_MACHINE},
                              {"HKCU", "HKEY_CURRENT_USER", p::HKEY_CURRENT_USER},
                              {"HKCR", "HKEY_CLASSES_ROOT", p::HKEY_CLASSES_ROOT},
                              {"HKU", "HKEY_USERS", p::HKEY_USERS}};
  for (const auto& r : roots)
    if (root == r.short_name || root == r.long_name) return {r.key, path};
  throw failure{"unknown root key " + std::string(root), usage_status};
}

// The two zero bytes are one UTF-16 terminator: "A" becomes 41 00 00 00.
std::string utf16_with_terminator(const std::wstring& text) { return u::wide_to_utf16le(text) + std::string(2, '\0'); }

// Lowest byte first, whatever the host's byte order: 258 in 4 bytes is 02 01 00 00. Bits above the
// given width are not kept.
std::string little_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// Two digits make one byte, so "0aff" gives 0A FF and an empty text gives no bytes. An odd count
// is refused before anything is converted.
std::string hex_bytes(std::string_view digits) {
  if (digits.size() % 2 != 0) throw failure{"odd number of hexadecimal digits", usage_status};
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(std::string(digits.substr(i, 2)), nullptr, 16)));
  return out;
}

// A value in the form the registry calls take: its type and its raw bytes, terminators included.
struct typed_data {
  p::DWORD type;
  std::string bytes;
};

// Turns the TYPE and DATA arguments into stored bytes; describe() goes the other way. Types other
// than REG_MULTI_SZ use the first DATA argument at most. With none, a string type stores just its
// terminator, while a number type fails, since std::stoull throws on an empty text.
typed_data encode(const std::string& type, const std::vector<std::string>& data) {
  const std::string first = data.empty() ? "" : data[0];
  if (type == "REG_SZ") return {p::REG_SZ, utf16_with_terminator(u::utf8_to_wide(first))};
  if (type == "REG_EXPAND_SZ") return {p::REG_EXPAND_SZ, utf16_with_terminator(u::utf8_to_wide(first))};
  if (type == "REG_MULTI_SZ") {
    std::string bytes;
    for (const auto& item : data) bytes += utf16_with_terminator(u::utf8_to_wide(item));
    // One more terminator ends the list: "a" and "b" are stored as a, NUL, b, NUL, NUL.
    return {p::REG_MULTI_SZ, bytes + std::string(2, '\0')};
  }
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a leading 0 means
  // octal.
  if (type == "REG_DWORD") return {p::REG_DWORD, little_endian(std::stoull(first, nullptr, 0), 4)};
  if (type == "REG_QWORD") return {p::REG_QWORD, little_endian(std::stoull(first, nullptr, 0), 8)};
  if (type == "REG_BINARY") return {p::REG_BINARY, hex_bytes(first)};
  if (type == "REG_NONE") return {p::REG_NONE, {}};
  throw failure{"unknown type " + type, usage_status};
}

// Makes the printed form of a value: text for the string types, decimal for the two number types
// and hexadecimal digits for the rest.
std::string describe(p::DWORD type, const std::string& bytes) {
  auto number = [&](std::size_t width) {
    std::uint64_t value = 0;
    // Stops at the end of the data, so bytes missing from a short value count as zero.
    for (std::size_t i = 0; i < width && i < bytes.size(); ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return std::to_string(value);
  };
  switch (type) {
    case p::REG_SZ:
    case p::REG_EXPAND_SZ:
    case p::REG_MULTI_SZ: {
      // Terminators at the end are dropped first, so that only the NULs between strings become
      // line breaks: a, NUL, b, NUL, NUL prints as "a" and "b" on two lines.
      std::wstring text = u::utf16le_to_wide(bytes);
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      for (auto& c : text)
        if (c == L'\0') c = L'\n';
      return u::wide_to_utf8(text);
    }
    case p::REG_DWORD:
      return number(4);
    case p::REG_QWORD:
      return number(8);
    default: {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      // The unsigned type keeps bytes from 0x80 up from turning into negative indexes: 0xAF gives
      // "af".
      for (unsigned char b : bytes) (hex += digits[b >> 4]) += digits[b & 15];
      return hex;
    }
  }
}

// Opens an existing key and throws when that fails; the caller closes the handle.
p::HKEY open(const key_name& key, p::REGSAM access) {
  p::HKEY handle = nullptr;
  check(p::RegOpenKeyExW(key.root, key.path.c_str(), 0, access, &handle), "open");
  return handle;
}

void set(const key_name& key, const std::wstring& value, const typed_data& data, bool is_volatile) {
  p::HKEY handle = nullptr;
  check(p::RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, is_volatile ? p::REG_OPTION_VOLATILE : 0,
                           p::KEY_SET_VALUE, nullptr, &handle, nullptr),
        "create");
  // The status is kept and checked after RegCloseKey, because check() may throw and would leave
  // the handle open.
  const long status =
      p::RegSetValueExW(handle, value.c_str(), 0, data.type, reinterpret_cast<const p::BYTE*>(data.bytes.data()),
                        static_cast<p::DWORD>(data.bytes.size()));
  p::RegCloseKey(handle);
  check(status, "set");
}

void get(const key_name& key, const std::wstring& value) {
  p::HKEY handle = open(key, p::KEY_QUERY_VALUE);
  p::DWORD type = 0, size = 0;
  // The first call passes no buffer and learns the size; the second fetches the data into a string
  // of that size.
  long status = p::RegQueryValueExW(handle, value.c_str(), nullptr, &type, nullptr, &size);
  std::string bytes(size, '\0');
  if (status == p::ERROR_SUCCESS)
    status =
        p::RegQueryValueExW(handle, value.c_str(), nullptr, &type, reinterpret_cast<p::BYTE*>(bytes.data()), &size);
  p::RegCloseKey(handle);
  check(status, "get");
  // The second call may report fewer bytes than the first, if the value was rewritten between
  // them; the rest must not be printed.
  bytes.resize(size);
  std::printf("%s\n", describe(type, bytes).c_str());
}

// A null `value` means the whole key. An empty name is not null: it stands for the value with the
// empty name and leaves the key in place.
void del(const key_name& key, const std::wstring* value) {
  if (value != nullptr) {
    p::HKEY handle = open(key, p::KEY_SET_VALUE);
    const long status = p::RegDeleteValueW(handle, value->c_str());
    p::RegCloseKey(handle);
    check(status, "delete value");
    return;
  }
  check(p::RegDeleteTreeW(key.root, key.path.c_str()), "delete key");
}

void list(const key_name& key) {
  p::HKEY handle = open(key, p::KEY_READ);
  wchar_t name[16384];
  for (p::DWORD i = 0;; ++i) {
    // Goes in as the buffer's capacity and comes out as the name's length, so it is set again for
    // each call.
    p::DWORD length = 16384;
    const long status = p::RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == p::ERROR_NO_MORE_ITEMS) break;
    check(status, "enumerate keys");
    std::printf("[%s]\n", u::wide_to_utf8(name).c_str());
  }
  for (p::DWORD i = 0;; ++i) {
    p::DWORD length = 16384, type = 0, size = 0;
    // Asks for the name, type and data size only; the same index is then read again with a buffer
    // of that size.
    long status = p::RegEnumValueW(handle, i, name, &length, nullptr, &type, nullptr, &size);
    if (status == p::ERROR_NO_MORE_ITEMS) break;
    check(status, "enumerate values");
    std::string bytes(size, '\0');
    length = 16384;
    status =
        p::RegEnumValueW(handle, i, name, &length, nullptr, &type, reinterpret_cast<p::BYTE*>(bytes.data()), &size);
    check(status, "enumerate values");
    std::printf("%s = %lu %s\n", u::wide_to_utf8(name).c_str(), static_cast<unsigned long>(type),
                describe(type, bytes.substr(0, size)).c_str());
  }
  p::RegCloseKey(handle);
}

// Each value goes through set(), which opens and closes the key anew: prefix "v" and count 3 write
// v0 = 0, v1 = 1 and v2 = 2.
void fill(const key_name& key, const std::string& prefix, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i)
    set(key, u::utf8_to_wide(prefix + std::to_string(i)), typed_data{p::REG_DWORD, little_endian(i, 4)}, false);
}

int run(std::vector<std::string> args) {
  bool is_volatile = false;
  // Removes the flag wherever it stands and notes it in the same step, so that the positions
  // counted below hold only the other arguments.
  std::erase_if(args, [&](const std::string& a) { return a == "--volatile" && (is_volatile = true); });
  if (args.size() < 2) throw failure{"usage: regtool set|get|del|list|fill KEY ...", usage_status};
  const std::string& command = args[0];
  const key_name key = parse_key(args[1]);
  const std::wstring value = args.size() > 2 ? u::utf8_to_wide(args[2]) : L"";
  if (command == "set" && args.size() >= 4) {
    set(key, value, encode(args[3], std::vector<std::string>(args.begin() + 4, args.end())), is_volatile);
  } else if (command == "get" && args.size() == 3) {
    get(key, value);
  } else if (command == "del" && args.size() <= 3) {
    // The argument count, not the text, decides between a value and the key, so an empty VALUE
    // argument never deletes the tree.
    del(key, args.size() == 3 ? &value : nullptr);
  } else if (command == "list" && args.size() == 2) {
    list(key);
  } else if (command == "fill" && args.size() == 4) {
    fill(key, args[2], std::stoul(args[3]));
  } else {
    // Also reached by a known command with the wrong number of arguments, such as "get" without
    // VALUE.
    throw failure{"bad arguments for " + command, usage_status};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const failure& f) {
    std::fprintf(stderr, "regtool: %s failed: %ld\n", f.what.c_str(), f.code);
    // An exit status has 8 bits: 256 would wrap to 0 and look like success, so larger codes become
    // 1.
    return f.code > 0 && f.code <= 255 ? static_cast<int>(f.code) : 1;
  } catch (const std::exception& e) {
    // Malformed numbers end here, through the exceptions of std::stoull and std::stoul, and count
    // as a bad command line.
    std::fprintf(stderr, "regtool: %s\n", e.what());
    return usage_status;
  }
}
