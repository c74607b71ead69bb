// Chains of stores: the first store with a value answers, and only changes a reader of the chain
// would see are reported.
#include "settings/storage/accessors/aggregating_accessor.h"

#include <gtest/gtest.h>

#include "root/exceptions.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeRecorder;
using settings::testing::RecordingAccessor;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// Makes kind 7, the number before the colon in the recorded lines below.
Value Text(const wchar_t* text) { return Value(std::wstring(text)); }

// Two stores in order: a at position 0, b at position 1. Writes to a are reported by the store
// itself, while b's Put is silent and its reports are made by hand with Fire.
struct Chain {
  Chain() {
    chain.AddAccessor(a);
    chain.AddAccessor(b);
    chain.SetChangeCallback(recorder.callback());
  }
  std::shared_ptr<MapAccessor> a = std::make_shared<MapAccessor>();
  std::shared_ptr<RecordingAccessor> b = std::make_shared<RecordingAccessor>();
  aggregating_accessor chain;
  ChangeRecorder recorder;
};

// The read records b, position 1, as the answering store. The write to a comes from position 0,
// which is not behind 1, so the record moves to 0 and the chain reports modified: a reader already
// had a value, although the key is new to a.
TEST(AggregatingAccessor, ChangesBehindTheAnsweringStoreAreHidden) {
  Chain c;
  c.b->Put(L"S", L"k", Text(L"from b"));
  EXPECT_EQ(c.chain.Read(L"S", L"k"), Text(L"from b"));
  c.a->Write(L"S", L"k", Text(L"from a"));  // a reports added
  EXPECT_EQ(c.recorder.Take(), (Lines{"modified S\\k 7:from a"}));
  // Position 1 is now behind the recorded 0, so this is dropped. The record is found although the
  // key is spelled K, because records are looked up without regard to case.
  c.b->Fire(ChangeType::modified, L"S", L"K", Text(L"b again"));
  EXPECT_TRUE(c.recorder.Take().empty());
  EXPECT_EQ(c.chain.Read(L"s", L"K"), Text(L"from a"));
}

TEST(AggregatingAccessor, RemovalInTheAnsweringStoreReadsTheChainAgain) {
  Chain c;
  c.a->Write(L"S", L"k", Text(L"a"));
  c.b->Put(L"S", L"k", Text(L"b"));
  c.b->Put(L"S", L"only", Text(L"b"));
  c.a->Write(L"S", L"only", Text(L"a"));
  // Drops the reports of the setup writes, so that later checks see only the deletes.
  c.recorder.Take();
  ASSERT_EQ(c.chain.Read(L"S", L"k"), Text(L"a"));
  ASSERT_EQ(c.chain.Read(L"S", L"only"), Text(L"a"));
  // The removal comes from the recorded position 0, so the record is erased and the chain reads
  // again. It finds b's value and reports modified rather than removed; that read also records b
  // as the new answering store.
  c.a->DeleteKey(L"S", L"k");
  EXPECT_EQ(c.recorder.Take(), (Lines{"modified S\\k 7:b"}));
  c.b->DeleteKey(L"S", L"only");  // behind a: hidden, and b's store reports nothing by itself
  // With b's value gone too, the second read finds nothing, and only now is the key reported as
  // removed, with an empty value.
  c.a->DeleteKey(L"S", L"only");
  EXPECT_EQ(c.recorder.Take(), (Lines{"removed S\\only empty"}));
}

TEST(AggregatingAccessor, KeysNeverReadAreReportedAsTheChainNowSeesThem) {
  Chain c;
  c.b->Put(L"S", L"new", Text(L"2"));
  // The report passes on what the chain reads, not the type fired: added becomes modified. The
  // same read records position 1, which the next two steps depend on.
  c.b->Fire(ChangeType::added, L"S", L"new", Text(L"2"));  // not recorded: read again
  EXPECT_EQ(c.recorder.Take(), (Lines{"modified S\\new 7:2"}));
  c.a->Write(L"S", L"new", Text(L"1"));  // in front of the answering store
  EXPECT_EQ(c.recorder.Take(), (Lines{"modified S\\new 7:1"}));
  // The write to a moved the record from position 1 to 0, so b's change is hidden.
  c.b->Fire(ChangeType::modified, L"S", L"new", Text(L"3"));
  EXPECT_TRUE(c.recorder.Take().empty());
}

TEST(AggregatingAccessor, WritesReachAChainOfOneOnly) {
  // The child count is checked before a store is touched, so with two stores neither is written.
  Chain two;
  try {
    two.chain.Write(L"S", L"k", Text(L"x"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Operation not supported");
  }
  EXPECT_THROW(two.chain.DeleteKey(L"S", L"k"), std::runtime_error);
  EXPECT_THROW(two.chain.DeleteSection(L"S"), std::runtime_error);
  // An empty chain fails in the same way: the rule is exactly one store, not at most one.
  aggregating_accessor none;
  EXPECT_THROW(none.Write(L"S", L"k", Text(L"x")), std::runtime_error);

  auto child = std::make_shared<RecordingAccessor>();
  aggregating_accessor one;
  ChangeRecorder recorder;
  one.AddAccessor(child);
  one.SetChangeCallback(recorder.callback());
  one.Write(L"S", L"k", Text(L"x"));
  one.DeleteKey(L"S", L"k");
  one.DeleteSection(L"S");
  EXPECT_EQ(child->Calls(), (Lines{"Write S\\k", "DeleteKey S\\k", "DeleteSection S\\"}));
  // A chain of one skips the records and the second read, so the type stays added where a chain of
  // two would report modified.
  child->Fire(ChangeType::added, L"S", L"k", Text(L"y"));  // one child: passed on unchanged
  EXPECT_EQ(recorder.Take(), (Lines{"added S\\k 7:y"}));
}

TEST(AggregatingAccessor, EnumerateListsEachNameOnceWithCase) {
  Chain c;
  c.a->Write(L"S", L"k", Text(L"1"));
  c.b->Put(L"S", L"k", Text(L"2"));
  c.b->Put(L"S", L"K", Text(L"3"));  // the map folds case: b holds one key, first spelling
  c.b->Put(L"S", L"other", Text(L"4"));
  auto names = c.chain.Enumerate(L"S");
  // Sorted because the order of names within a store is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"k", L"other"}));

  auto upper = std::make_shared<RecordingAccessor>();
  upper->Put(L"S", L"K", Text(L"5"));
  aggregating_accessor cased;
  // Adding c.a here replaces the callback c.chain installed in it, so its changes would now go to
  // this chain. The test only lists names from here on.
  cased.AddAccessor(c.a);
  cased.AddAccessor(upper);
  // Each store folds case by itself, but the chain compares names exactly, so k from one store and
  // K from the other both stay.
  names = cased.Enumerate(L"S");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"K", L"k"}));
}

// A store that cannot be read fails the chain's read rather than answer "not set" or a later
// store's value; a store after the one that answered is not asked.
TEST(AggregatingAccessor, AFailingStoreFailsTheReadUnlessAnEarlierOneAnsweredAndStopReachesChildren) {
  // The override is private here but is still reached, since the chain calls Read through
  // AccessorBase, where it is public.
  class Failing : public RecordingAccessor {
    std::optional<Value> Read(std::wstring_view, std::wstring_view) override {
      throw exceptions::error(1920, "broken");
    }
  };
  auto failing = std::make_shared<Failing>();
  auto b = std::make_shared<RecordingAccessor>();
  b->Put(L"S", L"k", Text(L"b"));
  aggregating_accessor chain;
  chain.AddAccessor(failing);
  chain.AddAccessor(b);
  try {
    chain.Read(L"S", L"k");
    ADD_FAILURE() << "the failing store was skipped";
  } catch (const exceptions::error& error) {
    EXPECT_EQ(error.code(), 1920);
  }
  aggregating_accessor answered;
  answered.AddAccessor(b);
  answered.AddAccessor(failing);
  // The loop over the stores ends at the first value, so the failing store at position 1 is never
  // asked.
  EXPECT_EQ(answered.Read(L"S", L"k"), Text(L"b"));
  chain.StopWatching();
  chain.StopNotifying();
  // Both stores must have both flags cleared; one flag still set makes the expression true.
  EXPECT_FALSE(failing->watching() || failing->notifying() || b->watching() || b->notifying());
}

TEST(AggregatingAccessor, RefreshReportsWhatTheRebuiltChainReadsDifferently) {
  Chain old;
  old.a->Write(L"S", L"same", Text(L"x"));
  old.b->Put(L"S", L"changed", Text(L"1"));
  old.b->Put(L"S", L"gone", Text(L"g"));
  // Refresh compares only recorded answers, and b's silent Puts record nothing, so each key has to
  // be read first.
  for (const wchar_t* key : {L"same", L"changed", L"gone"}) ASSERT_TRUE(old.chain.Read(L"S", key));

  auto a = std::make_shared<MapAccessor>();
  auto c = std::make_shared<RecordingAccessor>();
  a->Write(L"S", L"same", Text(L"x"));
  // The old answer was the text 1; the new one is the number 2, reported with its new kind as 2:2.
  // The key gone is in neither new store, and same reads equal, so it is not reported.
  c->Put(L"S", L"changed", Value(std::int32_t{2}));
  aggregating_accessor fresh;
  fresh.AddAccessor(a);
  fresh.AddAccessor(c);
  ChangeRecorder recorder;
  fresh.SetChangeCallback(recorder.callback());
  Refresh(fresh, old.chain);
  Lines reports = recorder.Take();
  // The records sit in an unordered map, so the reports come in no fixed order.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (Lines{"modified S\\changed 2:2", "removed S\\gone empty"}));
  // The old chain was used, so the new one lists once to start following its stores.
  const Lines calls = c->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Enumerate \\"), 1);

  // This old chain was neither read nor listed, so it has no records and is not marked as used.
  // Refresh then leaves the new chain's store untouched.
  aggregating_accessor unused_old, target;
  auto d = std::make_shared<RecordingAccessor>();
  target.AddAccessor(d);
  Refresh(target, unused_old);
  EXPECT_TRUE(d->Calls().empty());
}

TEST(AggregatingAccessor, DestroyedChainDetachesItsChildren) {
  auto child = std::make_shared<RecordingAccessor>();
  // Declared outside the block so that it outlives the chain and can show that nothing arrived.
  ChangeRecorder recorder;
  {
    aggregating_accessor chain;
    chain.AddAccessor(child);
    chain.SetChangeCallback(recorder.callback());
  }
  child->Fire(ChangeType::added, L"S", L"k", Text(L"x"));  // reaches nothing, and no crash
  EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace
}  // namespace qel::settings_accessor
