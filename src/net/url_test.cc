/*
 * Checks URL cracking, header parsing and joining, and the texts and codes of the HTTP errors,
 * mostly with tables of inputs and expected results. One table of valid URLs serves two tests: the
 * first compares each cracked part with the row, the second feeds the same rows to a Python script
 * and compares its output with the cracked parts. Each loop traces the row's text, so a failure
 * names its input. The Python test needs python3 and passes its script and input as sandbox files.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <sstream>

#include "expect_error.h"
#include "net/http_headers.h"
#include "net/winhttp_exception.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::net {
namespace {

// One row: the text to crack and the parts expected from it. An expected port of 0 stands both for
// no port in the text and for the scheme's own default.
struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* path;
  const char* query;
};

// A port reads as 0 only when it is the default of the row's own scheme: 443 disappears under
// https but stays 443 under http, and 80 the other way round. The first '#' ends the query search,
// so the '?' in "#f?not-a-query" starts nothing. Percent escapes come through undecoded, and user
// and password appear in no part.
const UrlCase kValidUrls[] = {
    {"https://service.test", "https", "service.test", 0, "", ""},
    {"https://service.test:443/", "https", "service.test", 0, "/", ""},
    {"https://service.test:8443/a?x=1#f", "https", "service.test", 8443, "/a", "x=1"},
    {"http://service.test:443/b", "http", "service.test", 443, "/b", ""},
    {"http://service.test:80/b", "http", "service.test", 0, "/b", ""},
    {"https://service.test:80/b", "https", "service.test", 80, "/b", ""},
    {"https://service.test/a?", "https", "service.test", 0, "/a", ""},
    {"https://service.test/a#only-fragment", "https", "service.test", 0, "/a", ""},
    {"https://service.test/a#f?not-a-query", "https", "service.test", 0, "/a", ""},
    {"https://service.test?q=2", "https", "service.test", 0, "", "q=2"},
    {"https://user:pw@service.test:9000/V1/PD/00ff?a=b&c=d#x", "https", "service.test", 9000, "/V1/PD/00ff", "a=b&c=d"},
    {"https://127.0.0.1:8080/V1/MD", "https", "127.0.0.1", 8080, "/V1/MD", ""},
    {"https://service.test/a/b%20c/?x=%41", "https", "service.test", 0, "/a/b%20c/", "x=%41"},
};

TEST(Url, CracksTheTableOfValidUrls) {
  for (const auto& c : kValidUrls) {
    SCOPED_TRACE(c.text);
    const Url url(root::to_wide(std::string(c.text)));
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
  }
}

// The same rows through Python's urllib.parse: an independent cracker agrees on every part
// (its port is None for none given; a default port reads as 0 here).
TEST(Url, AgreesWithPythonsUrllib) {
  // One URL per line, in table order, because the output is matched to the rows by position.
  std::string input;
  for (const auto& c : kValidUrls) input += std::string(c.text) + "\n";
  const std::string script = test::write_file(test::sandbox_path("crack.py"),
                                              "import sys, urllib.parse\n"
                                              "for line in open(sys.argv[1]):\n"
                                              "    u = urllib.parse.urlsplit(line.strip())\n"
                                              "    d = {'http': 80, 'https': 443}[u.scheme]\n"
                                              "    p = 0 if u.port in (None, d) else u.port\n"
                                              "    print('\\t'.join([u.scheme, u.hostname, str(p), u.path, u.query]))\n");
  // Starts as a failure, so the check below cannot pass on a status that was never filled in.
  int status = -1;
  const std::string output =
      test::run_command("python3 " + script + " " + test::write_file(test::sandbox_path("urls.txt"), input), &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(output);
  for (const auto& c : kValidUrls) {
    SCOPED_TRACE(c.text);
    std::string line;
    // Fatal on purpose: with a line missing, the rows that follow would be compared with nothing.
    ASSERT_TRUE(std::getline(lines, line));
    const Url url(root::to_wide(std::string(c.text)));
    EXPECT_EQ(line, url.scheme + "\t" + url.host + "\t" + std::to_string(url.port) + "\t" + url.path + "\t" + url.query);
  }
}

TEST(Url, TextsThatCannotBeCrackedFailWithCode87) {
  // Only the row with an empty host gets a suffix. An unsupported scheme, a port above 65535 and a
  // port that is no number give the bare message.
  const std::pair<const char*, const char*> cases[] = {
      {"service.test/a", "Unable to crack the URL 'service.test/a' into components!"},
      {"ftp://service.test/", "Unable to crack the URL 'ftp://service.test/' into components!"},
      {"https://service.test:99999/", "Unable to crack the URL 'https://service.test:99999/' into components!"},
      {"https://service.test:x/", "Unable to crack the URL 'https://service.test:x/' into components!"},
      {"https:///path", "Unable to crack the URL 'https:///path' into components! Hostname is missing."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // The init-capture copies the pointer under its own name, since a structured binding cannot be
    // captured directly before C++20.
    const auto error = test::error_of([text = text] { static_cast<void>(Url(root::to_wide(std::string(text)))); });
    EXPECT_EQ(error.code(), 87);
    EXPECT_STREQ(error.what(), message);
  }
}

// The joined entry keeps the spelling added first, "X-Id", with the values in order of adding.
// Accept was added last but is listed first, so the lines do not follow the order of adding.
TEST(HttpHeaders, AddJoinsNamesThatDifferOnlyInCase) {
  HttpHeaders headers;
  headers.Add("X-Id", "a");
  headers.Add("x-ID", "b");
  headers.Add("Accept", "c");
  EXPECT_EQ(headers.Lines(), (std::vector<std::string>{"Accept: c", "X-Id: a,b"}));
}

// The first colon splits the line, so "a: b: c" gives "a" and "b: c". Spaces after it are dropped
// but a tab is kept, and a space before it stays in the name. A line without a colon becomes a
// name with an empty value, as happens to the status line.
TEST(HttpHeaders, ParseLineTable) {
  const struct {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"name:   v", "name", "v"},
      {"name:", "name", ""},
      {"name:   ", "name", ""},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", ""},
      {"name :v", "name ", "v"},
      {"a: b: c", "a", "b: c"},
      {"a:\tb", "a", "\tb"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [name, value] = HttpHeaders::ParseLine(c.line);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
  }
}

// Code 0 adds no suffix, and an empty message is replaced by the default text. Code 99999 shows
// the last fallback, reached when neither message lookup finds a text.
TEST(WinHttpException, TextTable) {
  const struct {
    const wchar_t* message;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {L"", 0, "WinHTTP failed."},
      {L"WinHttpOpen failed.", 0, "WinHttpOpen failed."},
      {L"WinHttpReceiveResponse failed.", 12002,
       "WinHttpReceiveResponse failed. WinHTTP error code: 12002. 'The operation timed out'"},
      {L"", 5, "WinHTTP failed. WinHTTP error code: 5. 'Access is denied.'"},
      {L"x", 99999, "x WinHTTP error code: 99999. 'Unknown error'"},
  };
  for (const auto& c : cases) {
    const WinHttpException e(c.message, c.code);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.code(), static_cast<std::int32_t>(c.code));
    EXPECT_EQ(e.ErrorCode(), c.code);
  }
  const CertificatePinningFailed pinning;
  EXPECT_EQ(pinning.code(), 12045);
  EXPECT_STREQ(pinning.what(), "Server certificate pinning failed.");
}

}  // namespace
}  // namespace qel::net
