#include "log/private_logger.h"

#include <cstdint>

#include "root/exceptions.h"
#include "root/format.h"
#include "root/random.h"
#include "root/strings.h"
#include "root/text.h"

namespace qel::log {
namespace {

// Obfuscation, not a secret: the table ships in every binary and anyone with it reads the
// lines back. It only keeps private texts from being read over a shoulder or grepped. Builds
// whose private lines are to be read back must keep these bytes.
constexpr std::uint8_t kScrambleTable[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x21, 0xF4, 0x6B, 0x90,
                                             0x3D, 0xA7, 0x4C, 0xE1, 0x08, 0x7F, 0xB2, 0x95};
constexpr std::string_view kContinuation = "\n                                                                ";

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace

namespace detail {

std::string scramble(std::string_view text) {
  std::string bytes(root::random64() % 5, '\0');
  for (char& letter : bytes) letter = static_cast<char>('a' + root::random64() % 25);
  bytes += ' ';
  bytes += text;
  root::replace_all(bytes, "\r\n", "\n");
  root::replace_all(bytes, "\n", kContinuation);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ kScrambleTable[i % 16]);
  return root::format("~{}", base64(bytes));
}

}  // namespace detail

std::shared_ptr<PrivateLogger> PrivateLogger::Create() { return std::make_shared<PrivateLogger>(); }

void PrivateLogger::Log(Level level, const LogSite& site, std::string_view text) {
  if (!IsEnabled(level)) return;
  try {
    LogText(level, site, detail::scramble(text));
  } catch (const std::exception&) {
    // the record is dropped
  }
}

void PrivateLogger::Log(Level level, const LogSite& site, std::wstring_view text) {
  if (!IsEnabled(level)) return;
  try {
    PrivateLogger::Log(level, site, std::string_view(root::to_narrow(text)));
  } catch (const std::exception&) {
  }
}

// Two records: the text, then the exception's text form, each scrambled on its own.
void PrivateLogger::LogException(Level level, const LogSite& site, const std::exception& exception,
                                 std::string_view text) {
  if (!IsEnabled(level)) return;
  PrivateLogger::Log(level, site, text);
  try {
    PrivateLogger::Log(level, site, std::string_view(DescribeException(exception)));
  } catch (const std::exception&) {
  }
}

void PrivateLogger::LogException(Level level, const LogSite& site, const std::exception& exception,
                                 std::wstring_view text) {
  if (!IsEnabled(level)) return;
  try {
    PrivateLogger::LogException(level, site, exception, std::string_view(root::to_narrow(text)));
  } catch (const std::exception&) {
  }
}

}  // namespace qel::log
