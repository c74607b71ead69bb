/*
 * Checks the envelope rules, the order and release of converter pairs, and the version check of
 * the JSON conversion module. Data goes from a typed holder through DataToJson into an envelope
 * and back through DataFromJson, with expected texts compared byte for byte. Most tests share the
 * module that GetJsonConversionModule gives, so those that register pairs use type names of their
 * own and release the cookies before they end. Tests that count ids build a fresh map or module,
 * because ids depend on all earlier registrations. Two tests release a pair while its converter
 * runs, once from another thread and once from inside the converter itself.
 */
#include "serialization/json_conversion_module.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "expect_error.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "mi/version_check.h"
#include "serialization/json_conv_map.h"
#include "serialization/json_converters.h"
#include "serialization/register_type.h"
#include "serialization/testing/json_texts.h"

namespace qel::serialization {
namespace {

using testing::fast_text;
using testing::parse_text;

// make_data creates the T inside the empty holder and returns a pointer to it, so the assignment
// fills the value that the holder owns.
template <typename T>
holder_ptr holder_of(const T& value) {
  holder_ptr holder;
  *make_data<T>(holder) = value;
  return holder;
}

// Python's json module reads the members of the text, one per line: key=repr(value).
std::string python_members(const std::string& text) {
  // The text travels in a file, so its quotes and braces never need escaping for the shell.
  const std::string path = ::testing::TempDir() + "envelope.json";
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  // Closing flushes the buffered text; Python would otherwise find an empty or partial file.
  std::fclose(file);
  // sorted(d) fixes the order of the printed members, and repr keeps types apart: the number 5
  // prints as 5, the string as '5'.
  const std::string command =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(\";\".join(k+\"=\"+repr(d[k]) for k in sorted(d)))' " +
      path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  // fgets takes at most 255 characters a round; appending joins longer lines again.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

TEST(JsonConversionModule, EnvelopeOfAnInt32) {
  const Json::Value json = GetJsonConversionModule()->DataToJson(holder_of(5));
  const std::string text = fast_text(json);
  // Json::Value keeps its members sorted by name, hence data, signature, type, whatever order they
  // were set in.
  EXPECT_EQ(text, "{\"data\":5,\"signature\":\"9A72A4B6-3419-4C56-81AD-866403B280F6\",\"type\":\"int32\"}\n");
  EXPECT_EQ(python_members(text), "data=5;signature='9A72A4B6-3419-4C56-81AD-866403B280F6';type='int32'\n");
  EXPECT_EQ(GetJsonConversionModule()->DataToJson(nullptr), Json::Value());
}

TEST(JsonConversionModule, JsonDataAlreadyInAnEnvelopeComesBackUnchanged) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  // No converter exists for "struct some::other", so the envelope is recognised by its form alone
  // and not by looking up its type.
  const Json::Value envelope =
      parse_text(R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":"struct some::other","data":[1]})");
  EXPECT_EQ(module->DataToJson(holder_of(envelope)), envelope);
  struct other_case {
    const char* text;
  };
  // Each row misses the envelope form in one way: an array, a lower-case signature, no "data", a
  // "type" that is a number, and JSON null. All are plain values and get wrapped under "json".
  const other_case cases[] = {
      {R"([1,2])"},
      {R"({"signature":"9a72a4b6-3419-4c56-81ad-866403b280f6","type":"x","data":1})"},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":"x"})"},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":1,"data":1})"},
      {"null"},
  };
  for (const other_case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json::Value value = parse_text(c.text);
    EXPECT_EQ(module->DataToJson(holder_of(value)), module->WrapJsonData("json", value));
  }
}

TEST(JsonConversionModule, DataFromJsonRefusesWhatIsNoEnvelope) {
  struct from_case {
    const char* text;
    bool require_signature;
    bool gives_data;
  };
  // The signature counts only when it is required: the number 7 in its place passes with false.
  // With true, a missing one, one a character short and one in lower case are all refused. The
  // last rows are refused for their shape or for a type name without a converter.
  const from_case cases[] = {
      {R"({"type":"int32","data":5})", false, true},
      {R"({"type":"int32","data":5,"signature":7})", false, true},
      {R"({"type":"int32","data":5})", true, false},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":"int32","data":5})", true, true},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F","type":"int32","data":5})", true, false},
      {R"({"signature":"9a72a4b6-3419-4c56-81ad-866403b280f6","type":"int32","data":5})", true, false},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":"int32"})", true, false},
      {R"({"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":5,"data":5})", true, false},
      {R"([{"type":"int32","data":5}])", false, false},
      {R"({"type":"struct not::registered","data":5})", false, false},
      {R"({"type":"struct qel::serialization::unknown_data","data":{}})", false, false},
  };
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  for (const from_case& c : cases) {
    SCOPED_TRACE(c.text);
    const holder_ptr holder = module->DataFromJson(parse_text(c.text), c.require_signature);
    // Refusal is an empty holder and not an exception, so the loop needs no error handling.
    EXPECT_EQ(holder != nullptr, c.gives_data);
    if (holder) {
      EXPECT_EQ(*data_cast<int>(holder), 5);
    }
  }
  // The envelope is valid here and the int32 reader itself fails on "x"; its error must reach the
  // caller and not turn into an empty holder.
  EXPECT_STREQ(
      test::error_of([&] { module->DataFromJson(parse_text(R"({"type":"int32","data":"x"})"), false); }).what(),
      "qel::serialization::FromJson: Numeric value expected.");
}

TEST(JsonConversionModule, UnwrapLeavesTheOutputsOnFailure) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  std::string type = "before";
  Json::Value data = "before";
  // The first call fails for want of "data", the second for want of the required signature. In the
  // first, "type" is present and readable, so storing it before looking for "data" would show up
  // in the checks below.
  EXPECT_FALSE(module->UnwrapJsonData(parse_text(R"({"type":"int32"})"), type, data, false));
  EXPECT_FALSE(module->UnwrapJsonData(parse_text(R"({"type":"int32","data":1})"), type, data, true));
  EXPECT_EQ(type, "before");
  EXPECT_EQ(data, Json::Value("before"));
  EXPECT_TRUE(module->UnwrapJsonData(parse_text(R"({"type":"int32","data":[1]})"), type, data, false));
  EXPECT_EQ(type, "int32");
  EXPECT_EQ(fast_text(data), "[1]\n");
  EXPECT_EQ(WrapJsonData("t", 1), module->WrapJsonData("t", 1));
}

TEST(JsonConversionModule, OldestPairServesFirst) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  holder_ptr data = holder_of(std::string("x"));
  // Each pair answers with its own constant n and ignores its input, so the result tells which
  // pair ran.
  auto writer = [](int n) { return [n](const const_holder_ptr&) { return Json::Value(n); }; };
  auto reader = [](int n) { return [n](const Json::Value&) { return holder_of(n); }; };
  auto first = module->RegisterConverter("pairs.test", writer(1), reader(1));
  auto second = module->RegisterConverter("pairs.test", writer(2), reader(2));
  // The 0 is only filler, since the readers above ignore the data.
  const Json::Value envelope = module->WrapJsonData("pairs.test", 0);
  // Data named by the test type: a converter sees only the holder, so a string holder will do.
  struct named : string_data_t {
    std::string GetTypeName() const override { return "pairs.test"; }
  };
  // The holder is built around the derived object so that its type name is "pairs.test", the name
  // both pairs are registered under.
  const holder_ptr holder = GetBinSerializationModule()->CreateData(std::make_shared<named>(), &typeid(named));
  EXPECT_EQ(module->DataToJson(holder)["data"], Json::Value(1));
  EXPECT_EQ(*data_cast<int>(module->DataFromJson(envelope, true)), 1);
  // Dropping the cookie unregisters its pair, and the next oldest takes over for both directions
  // at once.
  first.reset();
  EXPECT_EQ(module->DataToJson(holder)["data"], Json::Value(2));
  EXPECT_EQ(*data_cast<int>(module->DataFromJson(envelope, true)), 2);
  second.reset();
  // With no pair left, the name behaves like one that was never registered: JSON null one way, an
  // empty holder the other.
  EXPECT_EQ(module->DataToJson(holder), Json::Value());
  EXPECT_EQ(module->DataFromJson(envelope, true), nullptr);
}

TEST(JsonConvMap, IdsStartAtOneAndAreNotReused) {
  // A map of its own starts counting at one, whatever other tests have registered.
  auto map = std::make_shared<impl::JsonConvMap>();
  auto a = map->Register("a", nullptr, nullptr);
  EXPECT_EQ(map->Find("a")->id, 1u);
  a.reset();
  EXPECT_EQ(map->Find("a"), nullptr);
  auto b = map->Register("a", nullptr, nullptr);
  auto c = map->Register("b", nullptr, nullptr);
  // Id 1 went with the released pair and does not come back. The counter belongs to the map and
  // not to a name, so "b" gets 3 although it is the first pair of that name.
  EXPECT_EQ(map->Find("a")->id, 2u);
  EXPECT_EQ(map->Find("b")->id, 3u);
  // An empty function throws when it is used.
  bool found = false;
  EXPECT_THROW(map->ConvertToJson("a", nullptr, found), std::bad_function_call);
  // The cookies b and c are still held here, so both must cope with a map that is already
  // destroyed; c is released at the end of the test.
  map.reset();
  b.reset();  // the map is gone: nothing happens
}

// Kept at namespace scope because the wait observer is a lambda without captures.
std::atomic<bool> release_waits{false};

// One thread is held inside the converter while another drops the cookie. The steps are forced in
// order: converter entered, release seen waiting, converter let go, release returns.
TEST(JsonConversionModuleConcurrency, ReleaseWaitsForTheRunningConversion) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> go_on_future = go_on.get_future().share();
  std::atomic<bool> converter_returned{false};
  // The converter captures locals by reference, so both threads must be joined before the test
  // ends. It can run only once, as a second set_value on the promise would throw.
  auto cookie = module->RegisterConverter("latch.test", nullptr, [&](const Json::Value&) -> holder_ptr {
    entered.set_value();
    go_on_future.wait();
    converter_returned = true;
    return nullptr;
  });
  std::thread converting([&] { module->DataFromJson(module->WrapJsonData("latch.test", 1), true); });
  // Without this wait the cookie could be dropped before the conversion starts, and the release
  // would have nothing to wait for.
  entered.get_future().wait();
  std::atomic<bool> released{false};
  // Cleared before the observer is installed, so that only a wait seen from here on can set it.
  release_waits = false;
  threading::testing::set_wait_observer([](threading::testing::wait_reason reason) {
    if (reason == threading::testing::wait_reason::readers_gone) release_waits = true;
  });
  std::thread releasing([&] {
    // reset must block until the converter has returned; released is therefore set after it, and
    // converter_returned is checked last.
    cookie.reset();
    released = true;
    EXPECT_TRUE(converter_returned.load());
  });
  // The converter goes on only once the release waits for it (or, when the release does not
  // wait, once it has returned: then the test fails here instead of hanging).
  while (!release_waits.load() && !released.load()) std::this_thread::yield();
  // The converter is still held at this point, so a finished release would mean that it did not
  // wait.
  EXPECT_FALSE(released.load());
  go_on.set_value();
  releasing.join();
  converting.join();
  // Removed only after both joins, when neither thread can still report a wait.
  threading::testing::set_wait_observer(nullptr);
  EXPECT_TRUE(released.load());
  // The pair is gone, so the converter is not entered again; its promise is already used up.
  EXPECT_EQ(module->DataFromJson(module->WrapJsonData("latch.test", 1), true), nullptr);
}

TEST(JsonConversionModule, ReleaseFromInsideItsOwnConversionDoesNotDeadlock) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  // Declared before the registration so that the converter can capture it and drop it from inside
  // its own call.
  std::shared_ptr<tasklib::keep_registered> cookie;
  int calls = 0;
  cookie = module->RegisterConverter("self.test", nullptr, [&](const Json::Value&) -> holder_ptr {
    ++calls;
    cookie.reset();  // refused by the item's lock and logged; the pair is unlisted all the same
    return nullptr;
  });
  // Both calls give an empty holder, for different reasons: here the converter returns one, in the
  // next call no pair is found. The call count tells them apart.
  EXPECT_EQ(module->DataFromJson(module->WrapJsonData("self.test", 1), true), nullptr);
  EXPECT_EQ(module->DataFromJson(module->WrapJsonData("self.test", 1), true), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(JsonConversionModule, BuiltInPairsInTableOrder) {
  const char* names[] = {"binary", "json",   "string", "wstring", "bool",       "char",   "int16",
                         "int32",  "int32",  "int64",  "int8",    "uint8",      "uint16", "uint32",
                         "uint32", "uint64", "float",  "double",  "long double"};
  // Built-in pairs take their ids while the module is constructed, so only a new instance shows
  // them undisturbed by registrations on the shared one.
  const auto fresh = std::make_shared<impl::JsonConversionModule>();
  // Ids count from 1 and the array from 0. At id 9 the name is "int32" again and Find still gives
  // the older pair, so 9 - 1 = 8 is expected; likewise 15 gives 14 for "uint32".
  for (std::uint32_t id = 1; id <= 19; ++id) {
    const char* name = names[id - 1];
    SCOPED_TRACE(name);
    const auto first = fresh->map()->Find(name);
    ASSERT_NE(first, nullptr);
    // The second "int32" and "uint32" pairs wait behind the first ones.
    EXPECT_EQ(first->id,
              std::string(name) == "int32" || std::string(name) == "uint32" ? id - (id == 9 || id == 15) : id);
  }
  // The cookie must be held for the lookup below, which would otherwise find nothing. Id 20 shows
  // that exactly 19 ids were taken before.
  const auto next = fresh->RegisterConverter("x", nullptr, nullptr);
  EXPECT_EQ(fresh->map()->Find("x")->id, 20u);
}

TEST(GetJsonConversionModule, ChecksTheVersionOnce) {
  const std::shared_ptr<IJsonConversionModule> module = GetJsonConversionModule();
  EXPECT_EQ(module->ModuleInterfaceBaseVersion(), 3u);
  EXPECT_EQ(module->InterfaceVersion(mi::interface_tag<IJsonConversionModule>{}), 3u);
  EXPECT_EQ(module, GetJsonConversionModule());
  struct wrong : impl::JsonConversionModule {
    std::uint32_t InterfaceVersion(mi::interface_tag<IJsonConversionModule>) const override { return 2; }
  };
  // A flag of the test's own, so the check runs here even though the shared module has already
  // passed its own.
  std::atomic<bool> checked{false};
  // Version 2 differs from the 3 of the interface, and the flag stays false so that a failed check
  // is repeated on the next call.
  EXPECT_THROW(detail::json_conv::checked_module(std::make_shared<wrong>(), checked), WrongIfcVersion);
  EXPECT_FALSE(checked.load());
  EXPECT_EQ(detail::json_conv::checked_module(module, checked), module);
  EXPECT_TRUE(checked.load());
  EXPECT_NE(detail::json_conv::checked_module(std::make_shared<wrong>(), checked), nullptr);  // not checked again
  // The flag is already true here, yet a missing module is still reported: only the version check
  // is skipped.
  EXPECT_STREQ(test::error_of([&] { detail::json_conv::checked_module(nullptr, checked); }).what(),
               "JSON Conversion Module already unloaded.");
}

TEST(GetJsonConversionModuleDeathTest, AfterTeardownTheModuleIsUnloaded) {
  // The threadsafe style starts the test program anew for the child, so its exit teardown does not
  // inherit threads or state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The module is fetched first so that it exists before exit. Components of higher longevity go
  // first, so an action one below the module owners runs just after they are gone. The expected
  // text is a regular expression, hence the escaped dot.
  EXPECT_EXIT(
      {
        GetJsonConversionModule();
        lifetime::create_at_exit_action_node(lifetime::longevity::serialization_module_owners - 1, [] {
          try {
            GetJsonConversionModule();
            std::fprintf(stderr, "still there\n");
          } catch (const exceptions::error& e) {
            std::fprintf(stderr, "after teardown: %s\n", e.what());
          }
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "after teardown: JSON Conversion Module already unloaded\\.");
}

}  // namespace
}  // namespace qel::serialization
