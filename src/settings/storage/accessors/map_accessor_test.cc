// The in-memory store: values by case-insensitive section and key, and its change reports.
#include "settings/storage/accessors/map_accessor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "root/exceptions.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeRecorder;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// Sections and keys are hashed and compared without regard to case, so the differently cased calls
// all reach one entry.
TEST(MapAccessor, ReadsWhatWasWrittenWhateverTheCase) {
  MapAccessor store;
  EXPECT_EQ(store.access(), 3u);
  EXPECT_FALSE(store.Read(L"Common", L"Key"));
  store.Write(L"Common", L"Key", Value(std::int32_t{7}));
  EXPECT_EQ(store.Read(L"COMMON", L"key"), Value(std::int32_t{7}));
  store.Write(L"common", L"KEY", Value(std::wstring(L"x")));
  EXPECT_EQ(store.Read(L"Common", L"Key"), Value(std::wstring(L"x")));
  // The second write spelled the key KEY, yet the listing gives Key: a later write replaces the
  // value and keeps the spelling of the first.
  EXPECT_EQ(store.Enumerate(L"cOMMON"), (std::vector<std::wstring>{L"Key"}));
  EXPECT_TRUE(store.Enumerate(L"Other").empty());
}

// The steps run in order on one store and each builds on what the earlier ones left, so moving or
// removing a step changes the reports expected further down.
TEST(MapAccessor, ReportsOnlyChanges) {
  MapAccessor store;
  ChangeRecorder recorder;
  store.SetChangeCallback(recorder.callback());
  struct Step {
    const char* name;
    std::function<void()> act;
    Lines reports;
  };
  // Silence does not mean nothing was stored. The empty value under e gives no report, but the key
  // exists from then on. Number 1 counts as equal to the stored text "1", so that write is silent
  // too. A removal is reported in the caller's spelling, here s\a.
  const std::vector<Step> steps = {
      {"new key", [&] { store.Write(L"S", L"a", Value(std::wstring(L"1"))); }, {"added S\\a 7:1"}},
      {"same value", [&] { store.Write(L"S", L"a", Value(std::wstring(L"1"))); }, {}},
      {"equal after conversion", [&] { store.Write(L"s", L"A", Value(std::int32_t{1})); }, {}},
      {"other value", [&] { store.Write(L"S", L"a", Value(std::wstring(L"2"))); }, {"modified S\\a 7:2"}},
      {"empty value to a new key", [&] { store.Write(L"S", L"e", Value()); }, {}},
      {"missing key", [&] { store.DeleteKey(L"S", L"missing"); }, {}},
      {"missing section", [&] { store.DeleteSection(L"Missing"); }, {}},
      {"key", [&] { store.DeleteKey(L"s", L"a"); }, {"removed s\\a empty"}},
      {"section stays", [&] { store.Write(L"S", L"b", Value(true)); }, {"added S\\b 1:1"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(recorder.Take(), step.reports);
  }
  store.Write(L"S", L"c", Value(std::wstring(L"3")));
  // Drops the report of adding c, so that the next Take holds removals only.
  recorder.Take();
  store.DeleteSection(L"S");
  Lines removed = recorder.Take();
  // The keys sit in an unordered map, so the removals come in no fixed order and are sorted before
  // the comparison.
  std::sort(removed.begin(), removed.end());
  // Key a went in an earlier step, which leaves b, c and the silently written e.
  EXPECT_EQ(removed, (Lines{"removed S\\b empty", "removed S\\c empty", "removed S\\e empty"}));
  EXPECT_TRUE(store.Enumerate(L"S").empty());
}

TEST(MapAccessor, StopNotifyingSilencesReports) {
  MapAccessor store;
  ChangeRecorder recorder;
  store.SetChangeCallback(recorder.callback());
  // StopWatching leaves reports on: the write after it is still reported. Only StopNotifying ends
  // them.
  store.StopWatching();
  store.Write(L"S", L"a", Value(true));
  EXPECT_EQ(recorder.Take().size(), 1u);
  store.StopNotifying();
  EXPECT_FALSE(store.notifying());
  // Each of these four calls changes the store and would be reported if notifying were still on.
  store.Write(L"S", L"a", Value(false));
  store.DeleteKey(L"S", L"a");
  store.Write(L"S", L"b", Value(false));
  store.DeleteSection(L"S");
  EXPECT_TRUE(recorder.Take().empty());
}

TEST(MapAccessor, CallbackErrorsOfTheFrameworkAreDropped) {
  MapAccessor store;
  store.SetChangeCallback(
      [](ChangeType, std::wstring_view, std::wstring_view, const Value&) { throw exceptions::error(5, "refused"); });
  EXPECT_NO_THROW(store.Write(L"S", L"a", Value(true)));
  store.SetChangeCallback(
      [](ChangeType, std::wstring_view, std::wstring_view, const Value&) { throw std::logic_error("bug"); });
  // Only the framework's own error type is swallowed; another exception reaches the writer. The
  // value must differ from the stored true, or the callback would not run at all.
  EXPECT_THROW(store.Write(L"S", L"a", Value(false)), std::logic_error);
  EXPECT_EQ(store.Read(L"S", L"a"), Value(false));  // the write itself took place
}

}  // namespace
}  // namespace qel::settings_accessor
