// Test helpers: hex byte strings and protoc as an independent encoder and decoder of our .proto
// files (found through QEL_PROTO_SOURCE_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "sandbox.h"

namespace qel::proto_test {

// "0A 16 0a14" -> bytes; blanks are ignored.
inline std::string bytes_from_hex(std::string_view hex) {
  std::string bytes, digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

// Bytes -> "0A 16 0A 14".
inline std::string hex_of(std::string_view bytes) {
  std::string hex;
  char two[4];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, hex.empty() ? "%02X" : " %02X", b);
    hex += two;
  }
  return hex;
}

inline std::string protoc(const std::string& mode, const std::string& type, const std::string& proto_file,
                          const std::string& input) {
  static int call = 0;
  const std::string in = test::write_file(test::sandbox_path("protoc_in_" + std::to_string(++call)), input);
  const std::string out = test::sandbox_path("protoc_out_" + std::to_string(call));
  int status = -1;
  const std::string command = "protoc --proto_path='" QEL_PROTO_SOURCE_DIR "' --" + mode + "=" + type + " '" +
                              proto_file + "' < '" + in + "' > '" + out + "'";
  test::run_command(command, &status);
  EXPECT_EQ(status, 0) << "protoc --" << mode << "=" << type;
  return test::read_file(out);
}

// The message given in text format, encoded by protoc.
inline std::string protoc_encode(const std::string& type, const std::string& proto_file, const std::string& text) {
  return protoc("encode", type, proto_file, text);
}

// The bytes decoded by protoc into text format.
inline std::string protoc_decode(const std::string& type, const std::string& proto_file, const std::string& bytes) {
  return protoc("decode", type, proto_file, bytes);
}

}  // namespace qel::proto_test
