/*
 * Writes private messages to a sandbox file and has a separate Python script turn them back into
 * text for comparison. The script repeats the table and the 64-blank continuation of
 * private_logger.cc, so a change to either there has to be made here too. Since the prefix is
 * random, no test compares scrambled text directly.
 */
#include "log/private_logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "log/context.h"
#include "log/testing/test_support.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

using test::kSite;

// Python's base64 and the scrambling table, independent of our decoder (there is none): every
// private message of the file, one per output line, with "\n" shown as "|".
constexpr const char* kDecoder = R"(
import base64, sys
table = bytes([0x5A, 0xC3, 0x17, 0x8E, 0x21, 0xF4, 0x6B, 0x90, 0x3D, 0xA7, 0x4C, 0xE1, 0x08, 0x7F, 0xB2, 0x95])
data = open(sys.argv[1], 'rb').read()
assert data.startswith(b'\xef\xbb\xbf')
for line in data[3:].split(b'\r\n')[:-1]:
    message = line[78:]
    context = b''
    if message.startswith(b'{'):
        context, message = message.split(b' ', 1)
    assert message.startswith(b'~'), line
    raw = bytes(b ^ table[i % 16] for i, b in enumerate(base64.b64decode(message[1:], validate=True)))
    prefix, text = raw.split(b' ', 1)
    assert len(prefix) <= 4 and all(0x61 <= c <= 0x79 for c in prefix), raw
    text = text.replace(b'\n' + b' ' * 64, b'\n')
    print((context + text).decode().replace('\n', '|'))
)";

std::string decode(const std::string& log_path) {
  const std::string script = qel::test::sandbox_path("decode.py");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 starts.
  std::ofstream(script) << kDecoder;
  // Starts as a failure, so a status that is never set is not taken for success.
  int status = -1;
  const std::string output = qel::test::run_command("python3 " + script + " " + log_path, &status);
  if (status != 0) throw std::runtime_error("the decoder failed: " + output);
  return output;
}

struct private_log {
  // Both members are initialised before this body runs, so the logger and the path are ready here.
  private_log() { logger->SetLogFile(root::to_wide(path).c_str(), 1 << 20, level::info); }
  std::shared_ptr<PrivateLogger> logger = PrivateLogger::Create();
  std::string path = qel::test::sandbox_path("private.log");
};

TEST(PrivateLogger, LinesDecodeBackWithBase64AndTheTable) {
  private_log log;
  log.logger->Log(level::info, kSite, std::string_view("plain text"));
  log.logger->Log(level::info, kSite, std::string_view(""));
  log.logger->Log(level::warning, kSite, std::wstring_view(L"two\r\nlines \u00fc"));
  {
    // The inner block limits the context to one record. Its name stays readable in the file, and
    // the decoder joins it to the message without the blank between them.
    context::ContextScope scope("PackageType_1");
    log.logger->Log(level::info, kSite, std::string_view("in context"));
  }
  log.logger->Log(level::debug, kSite, std::string_view("not enabled"));
  // The empty text still makes a record, hence the blank line. The "\r\n" was reduced to "\n"
  // before scrambling and shows as "|"; the debug line is absent.
  EXPECT_EQ(decode(log.path), "plain text\n\ntwo|lines \xc3\xbc\n{PackageType_1}in context\n");
}

TEST(PrivateLogger, AnExceptionGivesTwoScrambledRecords) {
  private_log log;
  try {
    throw exceptions::error(5, "M");
  } catch (const std::exception& e) {
    log.logger->LogException(level::error, kSite, e, std::string_view("T"));
  }
  // The text and the exception are separate records here, where the plain Logger writes one.
  EXPECT_EQ(decode(log.path), "T\nException: M|Code: 0x00000005 (5)\n");
}

TEST(PrivateLogger, TheSameTextGivesDifferentLines) {
  std::set<std::string> scrambled;
  for (int i = 0; i < 8; ++i) scrambled.insert(detail::scramble("same"));
  // The prefix is empty in one case out of five, so two equal results are no surprise; with even
  // random numbers, all eight agree about once in 390,625 runs.
  EXPECT_GT(scrambled.size(), 1u);
  for (const auto& text : scrambled) {
    EXPECT_EQ(text[0], '~');
    // At most 4 letters, a blank and the 4 bytes of "same" make 9 bytes, which is 3 base64 groups
    // or 12 characters, plus the "~": 13.
    EXPECT_LE(text.size(), 1 + 4 * ((5 + 4 + 2) / 3)) << text;
  }
}

}  // namespace
}  // namespace qel::log
