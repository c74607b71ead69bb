// Performance-trace payloads: base names, one payload per trace, and the files gathered for the
// body.
#include "app/payloads/perftrace_payload.h"

#include <gtest/gtest.h>

#include <map>

#include "app/globals.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::bugreport {
namespace {

// The tests write folders and flags into the Globals singleton, so it is reset on both sides to
// keep one test's settings out of the next.
class PerfTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
};

TEST_F(PerfTraceTest, BaseNames) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\traces\\a.etl", L"a"},
      {L"/t/sub/boot.trace.etl", L"boot.trace"},
      {L"a.etl", L"a"},
      {L"/t/a.ETL", L""},
      {L"/t/a.etl.xml", L""},
      {L"  \t/t/a.etl", L"a"},
      {L"\"/t/q.etl\"", L""},  // the path as given ends with the quote, not with ".etl"
      {L"\"/t/q.etl", L""},    // no closing quote
      {L"", L""},
      {L".etl", L""},
  };
  // For ".etl" the suffix check passes and 4 characters are cut from 4, leaving the same empty
  // result as a rejected path.
  for (const auto& [path, base] : cases) {
    SCOPED_TRACE(root::to_narrow(path));
    EXPECT_EQ(GetTraceBaseName(path, L".etl"), base);
  }
}

TEST_F(PerfTraceTest, OnePayloadPerTraceAndItsFilesForTheBody) {
  // Only a.etl, b.etl and sub/d.etl end in the exact suffix; the other four names must not give a
  // payload.
  for (const char* file : {"t/a.etl", "t/a.etl.xml", "t/a.txt", "t/b.etl", "t/c.ETL", "t/ab.etl.log", "t/sub/d.etl"})
    test::write_file(test::sandbox_path(file), file);
  Globals::Instance().path = {root::to_wide(test::sandbox_path("t"))};
  const auto payloads = CreatePerfTracePayloads();
  std::map<std::wstring, const PerfTracePayload*> by_name;
  for (const auto& payload : payloads) by_name[payload->Name()] = payload.get();
  // The vector is counted as well as the map, since the map would hide two payloads of one name.
  ASSERT_EQ(payloads.size(), 3u);
  ASSERT_EQ(by_name.count(L"a"), 1u);
  EXPECT_EQ(by_name.count(L"b"), 1u);
  EXPECT_EQ(by_name.count(L"d"), 1u);
  const PerfTracePayload& a = *by_name[L"a"];
  EXPECT_EQ(a.TypeId(), 5u);
  EXPECT_EQ(a.SubType(), 199u);
  EXPECT_EQ(a.MaxFailures(), 10);
  EXPECT_TRUE(a.files.empty());

  PerfTracePayload trace(L"a", 0);
  trace.PrepareContents();
  EXPECT_TRUE(trace.prepared);
  std::map<std::string, std::pair<std::uint32_t, bool>> found;
  // Cutting the sandbox root and one separator turns the full path into a key such as "t/a.etl".
  for (const auto& file : trace.files)
    found[root::to_narrow(file.content->name).substr(test::sandbox_root().size() + 1)] = {file.content->kind,
                                                                                          file.deleteAfterSubmit};
  const std::map<std::string, std::pair<std::uint32_t, bool>> expected = {
      {"t/a.etl", {5, true}}, {"t/a.etl.xml", {6, true}}, {"t/a.txt", {6, true}}};
  EXPECT_EQ(found, expected);

  Globals::Instance().noRecurse = true;
  // Without recursion t/sub/d.etl drops out, leaving a and b.
  EXPECT_EQ(CreatePerfTracePayloads().size(), 2u);
}

}  // namespace
}  // namespace qel::bugreport
