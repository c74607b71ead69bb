/*
 * Exercises the endpoint mapper through its register, unregister and inquiry calls, and through
 * the text of its entries. The first two tests register bindings in the fixture's folder, compare
 * what an inquiry lists, and then look at the entry files on disk. Listing is their shared probe:
 * it drains one inquiry into a multiset of strings, so the order in which entries come does not
 * matter. The last test needs neither server nor folder: it formats one entry and feeds damaged
 * copies of that text to parse_entry.
 */
#include "platform/rpc/epmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/processthreadsapi.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/unicode.h"

namespace qel::platform::rpc {
namespace {

using testing::child_process;
using testing::RpcFixture;

// "binding object" of every entry an inquiry for the test interface lists, and its end status.
std::multiset<std::wstring> Listing(RPC_STATUS* end = nullptr) {
  RPC_IF_ID id{};
  EXPECT_EQ(RpcIfInqId(&testing::kTestInterface, &id), RPC_S_OK);
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &id, RPC_C_VERS_ALL, nullptr, &inquiry), RPC_S_OK);
  // A multiset keeps duplicates, so a registration that was added twice instead of replaced shows
  // up in the comparison.
  std::multiset<std::wstring> found;
  RPC_STATUS status = RPC_S_OK;
  for (;;) {
    RPC_BINDING_HANDLE binding = nullptr;
    UUID object{};
    RPC_IF_ID entry_id{};
    status = RpcMgmtEpEltInqNextW(inquiry, &entry_id, &binding, &object, nullptr);
    // Any status but RPC_S_OK ends the loop, an error as well as the regular end, so a caller that
    // cares has to check the status through end.
    if (status != RPC_S_OK) break;
    RPC_WSTR text = nullptr;
    EXPECT_EQ(RpcBindingToStringBindingW(binding, &text), RPC_S_OK);
    RPC_WSTR object_text = nullptr;
    UuidToStringW(&object, &object_text);
    found.insert(std::wstring(text) + L" " + object_text);
    RpcStringFreeW(&text);
    RpcStringFreeW(&object_text);
    RpcBindingFree(&binding);
  }
  EXPECT_EQ(RpcMgmtEpEltInqDone(&inquiry), RPC_S_OK);
  if (end != nullptr) *end = status;
  return found;
}

// The object an inquiry gives for an entry registered without one; the binding text of such an
// entry has no object prefix.
constexpr const wchar_t* kNil = L"00000000-0000-0000-0000-000000000000";
constexpr const wchar_t* kObject = L"74103b90-29af-413f-b203-a3eb4f7e95b8";

using RpcEndpointMapperConcurrency = RpcFixture;

TEST_F(RpcEndpointMapperConcurrency, RegisterResolveAndUnregister) {
  Serve(L"one");
  Serve(L"two");
  RPC_BINDING_VECTOR one{1, {Bind(L"one")}};
  RPC_BINDING_VECTOR two{1, {Bind(L"two")}};
  UUID object{};
  ASSERT_EQ(UuidFromStringW(const_cast<wchar_t*>(kObject), &object), RPC_S_OK);
  UUID_VECTOR objects{1, {&object}};
  wchar_t note[] = L"note";
  ASSERT_EQ(RpcEpRegisterW(&testing::kTestInterface, &one, nullptr, nullptr), RPC_S_OK);
  ASSERT_EQ(RpcEpRegisterW(&testing::kTestInterface, &two, &objects, note), RPC_S_OK);
  // Same interface, object and endpoint as the registration before, so the hash in the file name
  // is the same too. The listing below and the count of two files both depend on this.
  ASSERT_EQ(RpcEpRegisterW(&testing::kTestInterface, &two, &objects, note), RPC_S_OK) << "replaces its entry";
  RPC_STATUS end = RPC_S_OK;
  // The object appears twice in the second string: as the prefix of the binding text and as the
  // separate object the inquiry returns.
  EXPECT_EQ(Listing(&end), (std::multiset<std::wstring>{std::wstring(L"ncalrpc:[one] ") + kNil,
                                                        std::wstring(kObject) + L"@ncalrpc:[two] " + kObject}));
  EXPECT_EQ(end, RPC_X_NO_MORE_ENTRIES);

  std::size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder_ + "/epmap")) {
    ++files;
    EXPECT_EQ(item.path().extension(), ".ep") << "no temporary file stays";
    const std::string text = test::read_file(item.path());
    if (text.find("endpoint two") == std::string::npos) continue;
    // The start time changes from run to run, so it is cut out of the file and put into the
    // expected text. The 6 skips "start " and the value ends at the newline.
    std::string start = text.substr(text.find("start ") + 6);
    start = start.substr(0, start.find('\n'));
    EXPECT_EQ(text, "qel-epmap 1\npid " + std::to_string(GetCurrentProcessId()) + "\nstart " + start +
                        "\ninterface 5a1e0001-0002-4003-8004-000500060007 1.0\nobject "
                        "74103b90-29af-413f-b203-a3eb4f7e95b8\nendpoint two\nannotation note\n");
  }
  EXPECT_EQ(files, 2u);

  // The object vector has to match the registration: none for the first entry, the one object for
  // the second. Each removal must leave the other entry alone.
  ASSERT_EQ(RpcEpUnregister(&testing::kTestInterface, &one, nullptr), RPC_S_OK);
  EXPECT_EQ(Listing(), (std::multiset<std::wstring>{std::wstring(kObject) + L"@ncalrpc:[two] " + kObject}));
  ASSERT_EQ(RpcEpUnregister(&testing::kTestInterface, &two, &objects), RPC_S_OK);
  EXPECT_TRUE(Listing(&end).empty());
  EXPECT_EQ(end, RPC_X_NO_MORE_ENTRIES);

  RPC_IF_ID id{};
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  // A version option of 3 and an inquiry type of 7 are refused when the inquiry begins, so there
  // is nothing to end afterwards.
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &id, 3, nullptr, &inquiry), RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, 7, &id, RPC_C_VERS_ALL, nullptr, &inquiry), RPC_S_INVALID_ARG);
}

TEST_F(RpcEndpointMapperConcurrency, AKilledRegistrantIsSkipped) {
  child_process registrant("register", {"theirs"});
  // Reading the child's status line also makes sure that its entry exists before the first
  // listing.
  ASSERT_EQ(registrant.read_line(), "status 0");
  EXPECT_EQ(Listing(), (std::multiset<std::wstring>{std::wstring(L"ncalrpc:[theirs] ") + kNil}));
  registrant.kill();
  // A killed child keeps its pid until it is reaped, so the wait has to come before the listing.
  registrant.wait();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ + "/epmap"), {}), 1) << "its entry stays";
  RPC_STATUS end = RPC_S_OK;
  EXPECT_TRUE(Listing(&end).empty());
  EXPECT_EQ(end, RPC_X_NO_MORE_ENTRIES);
  // An entry that does not read as one is skipped as well.
  test::write_file(folder_ + "/epmap/0000000000000000.ep", "qel-epmap 1\npid 1\n");
  // Pid 1 exists on a running system, so this entry is passed over for its missing lines and not
  // for a dead registrant.
  EXPECT_TRUE(Listing().empty());
}

TEST(RpcEndpointMapperEntries, ParseWhatIsWrittenAndNothingElse) {
  epmap_entry entry;
  entry.pid = 42;
  entry.start_ticks = 123456;
  entry.interface_id = {{0x74103b90, 0x29af, 0x413f, {0xb2, 0x03, 0xa3, 0xeb, 0x4f, 0x7e, 0x95, 0xb8}}, 4, 0};
  entry.endpoint = L"n\u00e4me:3";
  entry.annotation = L"";
  const std::string text = format_entry(entry);
  EXPECT_EQ(text,
            "qel-epmap 1\npid 42\nstart 123456\ninterface 74103b90-29af-413f-b203-a3eb4f7e95b8 4.0\n"
            "object 00000000-0000-0000-0000-000000000000\nendpoint n\xc3\xa4me:3\nannotation \n");
  epmap_entry parsed;
  ASSERT_TRUE(parse_entry(text, parsed));
  EXPECT_EQ(parsed.pid, 42u);
  EXPECT_EQ(parsed.start_ticks, 123456u);
  EXPECT_EQ(parsed.endpoint, entry.endpoint);
  EXPECT_EQ(parsed.interface_id.VersMajor, 4);
  // Changes the first place where from occurs in the valid text. It must occur there: otherwise
  // find gives npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // The numeric cases lie one past their fields: 4294967296 is 2^32 for the 32-bit pid and 65536
  // is 2^16 for the version. The 5000 letters of the long annotation exceed kMaxEntryBytes, and
  // the byte ff does not occur in UTF-8.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"another version", replaced("qel-epmap 1", "qel-epmap 2")},
      {"pid not a number", replaced("pid 42", "pid 4x")},
      {"pid with a leading zero", replaced("pid 42", "pid 042")},
      {"pid too large", replaced("pid 42", "pid 4294967296")},
      {"bad interface", replaced("74103b90-", "74103b9-")},
      {"version without a dot", replaced(" 4.0", " 40")},
      {"version too large", replaced(" 4.0", " 65536.0")},
      {"endpoint with a slash", replaced("endpoint n", "endpoint /n")},
      {"empty endpoint", replaced("endpoint n\xc3\xa4me:3", "endpoint ")},
      {"missing last newline", text.substr(0, text.size() - 1)},
      {"a line more", text + "more 1\n"},
      {"lines swapped", replaced("pid 42\nstart 123456", "start 123456\npid 42")},
      {"not UTF-8", replaced("me:3", "\xff:3")},
      {"too long", replaced("annotation ", "annotation " + std::string(5000, 'a'))},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_entry(c.text, parsed));
  }
}

}  // namespace
}  // namespace qel::platform::rpc
