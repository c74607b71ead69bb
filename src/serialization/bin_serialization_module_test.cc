/*
 * Checks the registry that turns type names into data objects, both through the process-wide
 * module from GetBinSerializationModule() and through local impl::BinSerializationModule
 * instances. A registration lasts as long as the cookie or list that holds it, and releasing it
 * waits for holders already handed out, so tests keep holders as temporaries unless the waiting
 * itself is under test. The death tests look at teardown order in a child process, since the
 * shared module cannot be torn down in a process that still has tests to run. The last tests cover
 * the typed helpers that fill and read holders.
 */
#include "serialization/bin_serialization_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <typeinfo>

#include "expect_error.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "mi/version_check.h"
#include "serialization/data_creator_map.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"

namespace qel::serialization {
namespace {

// The reference member needs no owner: type_info objects live until the program ends.
struct builtin_case {
  const char* name;
  const std::type_info& data_class;
};

// Each name must give exactly the listed class, and the new object must report the same name back.
// The object holds neither a value nor bytes yet, so asking for its bytes has to fail.
TEST(BinSerializationModule, RegistersTheEighteenBuiltIns) {
  const builtin_case cases[] = {
      {"binary", typeid(blob_data_t)},
      {"json", typeid(json_data_t)},
      {"string", typeid(string_data_t)},
      {"wstring", typeid(wstring_data_t)},
      {"bool", typeid(PodData<bool>)},
      {"char", typeid(PodData<char>)},
      {"int8", typeid(IntegerData<signed char>)},
      {"int16", typeid(IntegerData<short>)},
      {"int32", typeid(IntegerData<int>)},
      {"int64", typeid(IntegerData<std::int64_t>)},
      {"uint8", typeid(IntegerData<unsigned char>)},
      {"uint16", typeid(IntegerData<unsigned short>)},
      {"uint32", typeid(IntegerData<unsigned int>)},
      {"uint64", typeid(IntegerData<std::uint64_t>)},
      {"float", typeid(PodData<float>)},
      {"double", typeid(PodData<double>)},
      {"long double", typeid(PodData<long double>)},
      {"struct qel::serialization::unknown_data", typeid(SerializableData<unknown_data>)},
  };
  const std::shared_ptr<IBinSerializationModule> module = GetBinSerializationModule();
  for (const builtin_case& c : cases) {
    SCOPED_TRACE(c.name);
    const holder_ptr holder = module->CreateData(c.name);
    ASSERT_NE(holder, nullptr);
    IData* data = holder->GetData();
    ASSERT_NE(data, nullptr);
    // Compares the dynamic class, so a base or sibling does not pass: char and signed char are
    // distinct types, which keeps "char" and "int8" apart.
    EXPECT_EQ(typeid(*data), c.data_class);
    EXPECT_EQ(data->GetTypeName(), c.name);
    EXPECT_TRUE(data->IsSerializable());
    const std::uint8_t* first = nullptr;
    std::size_t size = 0;
    // Searches for the text anywhere in the message, which leaves open what stands before the
    // method name.
    EXPECT_NE(std::string(test::error_of([&] { data->GetSerializedData(first, size); }).what())
                  .find("::GetSerializedData: Invalid data."),
              std::string::npos);  // state 0
  }
  // Names are matched by exact case, and an unknown name gives a null holder instead of an
  // exception.
  EXPECT_EQ(module->CreateData("Int32"), nullptr);
  EXPECT_EQ(module->CreateData(""), nullptr);
  EXPECT_EQ(module->GetLongevity(), 201006u);
}

TEST(BinSerializationModule, VersionsOfTheBases) {
  const std::shared_ptr<IBinSerializationModule> module = GetBinSerializationModule();
  EXPECT_EQ(module->ModuleVersionCheckVersion(), 1u);
  EXPECT_EQ(module->ModuleInterfaceBaseVersion(), 3u);
  EXPECT_EQ(module->InterfaceVersion(mi::interface_tag<IBinSerializationModule>{}), 2u);
  EXPECT_EQ(module, GetBinSerializationModule());
  // Taken just before the object is made and compared as a difference, because other counted
  // objects may already be alive.
  const std::uint32_t before = mi::detail::live_exportables();
  string_data_t data;
  EXPECT_EQ(mi::detail::live_exportables(), before + 1);  // every data object is counted
  EXPECT_EQ(data.VersionCheckVersion(), 1u);
  EXPECT_EQ(data.InterfaceBaseVersion(), 2u);
  EXPECT_EQ(data.InterfaceVersion(mi::interface_tag<IData>{}), 3u);
}

// The two creators ignore the name and make different classes, so "string" or "binary" tells which
// registration served a request.
std::shared_ptr<IData> make_text_data(const std::string&) { return std::make_shared<string_data_t>(); }
std::shared_ptr<IData> make_blob_data(const std::string&) { return std::make_shared<blob_data_t>(); }

TEST(BinSerializationModule, OldestRegistrationServesFirst) {
  impl::BinSerializationModule module;
  auto first = module.RegisterCreator("test.two", &make_text_data);
  auto second = module.RegisterCreator("test.two", &make_blob_data);
  // The holder is a temporary that dies with this statement. Kept in a variable, it would make
  // first.reset() below wait for a holder that this same thread still owns.
  EXPECT_EQ(module.CreateData("test.two")->GetData()->GetTypeName(), "string");
  first.reset();
  EXPECT_EQ(module.CreateData("test.two")->GetData()->GetTypeName(), "binary");
  second.reset();
  EXPECT_EQ(module.CreateData("test.two"), nullptr);
}

// Separates three outcomes: a creator returning null data gives a null holder, an empty function
// is accepted at registration and fails only when called, and a creator's own exception reaches
// the caller with its message intact.
TEST(BinSerializationModule, CreatorWithoutDataGivesAnEmptyHolder) {
  impl::BinSerializationModule module;
  auto cookie = module.RegisterCreator("test.null", [](const std::string&) { return std::shared_ptr<IData>(); });
  EXPECT_EQ(module.CreateData("test.null"), nullptr);
  auto empty = module.RegisterCreator("test.empty", data_creator());
  EXPECT_THROW(module.CreateData("test.empty"), std::bad_function_call);
  auto throwing = module.RegisterCreator(
      "test.throws", [](const std::string& name) -> std::shared_ptr<IData> { throw exceptions::error("no {}", name); });
  EXPECT_STREQ(test::error_of([&] { module.CreateData("test.throws"); }).what(), "no test.throws");
}

TEST(BinSerializationModule, CreatorGetsTheTypeName) {
  impl::BinSerializationModule module;
  // Declared before the cookie and so destroyed after it: the registered lambda writes to this
  // string by reference.
  std::string seen;
  auto cookie = module.RegisterCreator("test.name", [&seen](const std::string& name) {
    seen = name;
    return std::make_shared<string_data_t>();
  });
  module.CreateData("test.name");
  EXPECT_EQ(seen, "test.name");
}

TEST(BinSerializationModule, ReleaseAfterTheModuleIsGoneReturnsAtOnce) {
  // Declared outside the inner block so that the cookie outlives the module it was made by.
  std::shared_ptr<tasklib::keep_registered> cookie;
  holder_ptr holder;
  {
    impl::BinSerializationModule module;
    cookie = module.RegisterCreator("test.late", &make_text_data);
  }
  cookie.reset();  // the map is gone: nothing to wait for
  // Getting here is the check; a release that waited for the vanished module would hang the test.
  SUCCEED();
}

// This overload wraps an object the caller already has, with no registration involved. Null data
// still gives a holder, one whose GetData() is null, whereas a named creator that returns null
// data gives no holder at all.
TEST(BinSerializationModule, DataWithAnAddressKeepsItsModule) {
  impl::BinSerializationModule module;
  auto data = std::make_shared<string_data_t>();
  const holder_ptr holder = module.CreateData(data, reinterpret_cast<const void*>(&make_text_data));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->GetData(), data.get());
  const holder_ptr empty = module.CreateData(nullptr, reinterpret_cast<const void*>(&make_text_data));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetData(), nullptr);
}

TEST(BinSerializationModuleConcurrency, ReleaseWaitsForTheLastHolder) {
  impl::BinSerializationModule module;
  auto cookie = module.RegisterCreator("test.wait", &make_text_data);
  holder_ptr holder = module.CreateData("test.wait");
  ASSERT_NE(holder, nullptr);
  // Set only after cookie.reset() has returned, so true means that the release has finished.
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    cookie.reset();
    released.store(true);
  });
  // Once the entry is gone no new data comes from it; the releaser then waits for the holder.
  while (module.CreateData("test.wait") != nullptr) std::this_thread::yield();
  // Does not depend on timing: while `holder` lives, the releaser cannot get past its reset. The
  // holders made by the loop above were temporaries and are gone.
  EXPECT_FALSE(released.load());
  // Must come before join(). The other way round, this thread would wait for the releaser and the
  // releaser for this holder.
  holder.reset();
  releaser.join();
  EXPECT_TRUE(released.load());
}

// Four threads make 200 objects each, so 800 successes mean that no lookup of a built-in name
// failed under concurrent use. No registration is needed first, as a fresh module already knows
// "int32".
TEST(BinSerializationModuleConcurrency, ManyThreadsCreateAtOnce) {
  impl::BinSerializationModule module;
  std::atomic<int> made{0};
  std::thread threads[4];
  for (std::thread& thread : threads) {
    thread = std::thread([&] {
      for (int i = 0; i < 200; ++i) {
        if (module.CreateData("int32")) made.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 800);
}

// A module whose interface reports another version, counting how often it is asked.
class versioned_module final : public mi::Module<IBinSerializationModule> {
 public:
  explicit versioned_module(std::uint32_t version) : version_(version) {}
  // Counts every query, which lets the test tell a cached check from a repeated one.
  std::uint32_t InterfaceVersion(mi::interface_tag<IBinSerializationModule>) const override {
    asked.fetch_add(1);
    return version_;
  }
  std::uint32_t GetLongevity() const override { return 0; }
  std::shared_ptr<tasklib::keep_registered> RegisterCreator(const std::string&, data_creator) override {
    return nullptr;
  }
  holder_ptr CreateData(const std::string&) override { return nullptr; }
  holder_ptr CreateData(std::shared_ptr<IData>, const void*) override { return nullptr; }

  // Mutable because the const InterfaceVersion() increments it.
  mutable std::atomic<int> asked{0};

 private:
  std::uint32_t version_;
};

// A mismatch throws and leaves the flag false, so a bad module is not remembered as checked. After
// the first success the flag skips the query: two calls with the right module ask it once.
TEST(GetBinSerializationModule, ChecksTheVersionOnce) {
  std::atomic<bool> checked{false};
  // Version 3 differs from the 2 that the real interface reports.
  auto wrong = std::make_shared<versioned_module>(3);
  EXPECT_THROW(detail::bin_ser::checked_module(wrong, checked), WrongIfcVersion);
  EXPECT_FALSE(checked.load());
  auto right = std::make_shared<versioned_module>(2);
  EXPECT_EQ(detail::bin_ser::checked_module(right, checked), right);
  EXPECT_EQ(detail::bin_ser::checked_module(right, checked), right);
  EXPECT_EQ(right->asked.load(), 1);
  // The flag is already set here, so this shows that a null module is refused even when the
  // version check is skipped.
  EXPECT_STREQ(test::error_of([&] { detail::bin_ser::checked_module(nullptr, checked); }).what(),
               "Binary Serialization Module already unloaded.");
}

// The handler is filed one below the owners' longevity, which makes it run once the owner has let
// go of the module. Both outcomes exit with code 0; the text on stderr decides.
TEST(GetBinSerializationModuleDeathTest, AfterTeardownTheModuleIsUnloaded) {
  // This style runs the test binary anew for the child, so singletons made by earlier tests do not
  // influence the order of its exit handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetBinSerializationModule();
        ModuleTypeRegistrations();
        // Between the module's owner and the accessor's own singleton.
        lifetime::create_at_exit_action_node(lifetime::longevity::serialization_module_owners - 1, [] {
          // An exception leaving an exit handler would end the process through std::terminate, so
          // it is caught here and printed for the pattern to match.
          try {
            GetBinSerializationModule();
            std::fprintf(stderr, "still there\n");
          } catch (const exceptions::error& e) {
            std::fprintf(stderr, "after teardown: %s\n", e.what());
          }
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "after teardown: Binary Serialization Module already unloaded\\.");
}

using run_long = std::tuple<std::int16_t, std::int16_t>;
// Braces do not shield commas from the preprocessor, so this call with two template arguments
// could not stand directly in the EXPECT_EXIT block.
void register_run_long() { register_type_for_run<run_long, 0>(); }

TEST(ModuleTypeRegistrationsDeathTest, RunLongRegistrationsGoBeforeTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means that the registration never took effect. std::_Exit skips the handlers, so
  // that case cannot print the expected text.
  EXPECT_EXIT(
      {
        GetBinSerializationModule();
        // Filed before the list at the list's own longevity: runs right after the list is gone
        // and before the module goes.
        lifetime::create_at_exit_action_node(lifetime::longevity::serialization_type_registrations, [] {
          // Succeeds in reaching the module only while it is alive; otherwise the accessor throws
          // and the expected line is never printed.
          const bool registered = GetBinSerializationModule()->CreateData(type_name<run_long>()) != nullptr;
          std::fprintf(stderr, registered ? "still registered\n" : "released, module alive\n");
        });
        register_run_long();
        if (GetBinSerializationModule()->CreateData(type_name<run_long>()) == nullptr) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released, module alive");
}

TEST(ModuleTypeRegistrations, RunLongRegistrationsAreMadeOnce) {
  using pair_type = std::tuple<std::int32_t, std::string>;
  // Registrations made for the run last until exit, so this holds only if nothing in the process
  // has registered the same tuple before.
  EXPECT_EQ(GetBinSerializationModule()->CreateData(type_name<pair_type>()), nullptr);
  register_type_for_run<pair_type, 0>();
  // The repeated call has to leave the first registration working, as the steps below show.
  register_type_for_run<pair_type, 0>();
  holder_ptr holder;
  // The pointer leads into the data owned by `holder`: what is written through it is read back by
  // data_cast below.
  pair_type* value = make_data<pair_type>(holder);
  ASSERT_NE(value, nullptr);
  *value = {5, "x"};
  // The name spells out class keywords and default template arguments, with int32_t as int. It is
  // also the key for lookup, so the exact spelling matters.
  EXPECT_EQ(holder->GetData()->GetTypeName(),
            "class std::tuple<int,class std::basic_string<char,struct "
            "std::char_traits<char>,class std::allocator<char> > >");
  const pair_type* read = data_cast<pair_type>(holder);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, pair_type(5, "x"));
  // A different tuple type or a null holder gives null, not an exception.
  EXPECT_EQ(data_cast<std::tuple<std::int32_t>>(holder), nullptr);
  EXPECT_EQ(data_cast<pair_type>(nullptr), nullptr);
}

TEST(RegisterType, RegistersIntoTheGivenList) {
  using listed = std::tuple<std::string, std::string, std::string>;
  {
    // Owns the registration, which ends with this block.
    tasklib::registrations list;
    register_type<listed>(list);
    // The temporary holder is gone before the list is destroyed, so the release has nothing to
    // wait for.
    EXPECT_NE(GetBinSerializationModule()->CreateData(type_name<listed>()), nullptr);
  }
  EXPECT_EQ(GetBinSerializationModule()->CreateData(type_name<listed>()), nullptr);
}

TEST(Holders, WideStringsFromWideAndNarrowData) {
  // U+1F600 lies beyond U+FFFF and takes one or two wchar_t depending on the platform; the
  // comparisons below hold for both.
  const holder_ptr wide = MakeWStringData(L"w\U0001F600");
  ASSERT_NE(wide, nullptr);
  auto* data = dynamic_cast<wstring_data_t*>(wide->GetData());
  ASSERT_NE(data, nullptr);
  // Only the value is current, as nothing has asked for its bytes yet.
  EXPECT_EQ(data->state(), state_bits::value_valid);
  std::wstring buffer;
  ASSERT_NE(wstring_value_cast(wide, buffer), nullptr);
  EXPECT_EQ(*wstring_value_cast(wide, buffer), L"w\U0001F600");
  // Wide data is returned in place, so the caller's buffer stays untouched.
  EXPECT_TRUE(buffer.empty());

  holder_ptr narrow;
  std::string* text = make_data<std::string>(narrow);
  ASSERT_NE(text, nullptr);
  *text = "\xC3\xA9t\xC3\xA9";
  // Narrow text is converted from UTF-8 into the caller's buffer and the result points there: the
  // bytes C3 A9 become the single character U+00E9. The buffer must therefore outlive the result.
  const std::wstring* converted = wstring_value_cast(narrow, buffer);
  EXPECT_EQ(converted, &buffer);
  EXPECT_EQ(buffer, L"\u00e9t\u00e9");

  holder_ptr number;
  ASSERT_NE(make_data<std::int32_t>(number), nullptr);
  EXPECT_EQ(wstring_value_cast(number, buffer), nullptr);
  EXPECT_EQ(wstring_value_cast(nullptr, buffer), nullptr);
  EXPECT_EQ(UnknownDataTypeName(), "struct qel::serialization::unknown_data");
}

TEST(Holders, JsonValueOnlyOfJsonData) {
  holder_ptr json;
  *make_data<Json::Value>(json) = Json::Value("j");
  ASSERT_NE(GetJsonValue(json), nullptr);
  EXPECT_EQ(*GetJsonValue(json), Json::Value("j"));
  // The text "{}" would parse as JSON, but string data is not converted on the way: the kind of
  // data decides.
  holder_ptr text;
  *make_data<std::string>(text) = "{}";
  EXPECT_EQ(GetJsonValue(text), nullptr);
  EXPECT_EQ(GetJsonValue(nullptr), nullptr);
}

TEST(Holders, MakeDataOfBytesMakesTheValueCurrent) {
  holder_ptr holder;
  std::int32_t* value = make_data<std::int32_t>(holder);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 0);
  *value = 42;
  const std::uint8_t* first = nullptr;
  std::size_t size = 0;
  // The 42 written through the pointer must show up here without a further call to announce it:
  // make_data() has already marked the value as current. As a little-endian int32 it is 2A 00 00
  // 00.
  holder->GetData()->GetSerializedData(first, size);
  EXPECT_EQ(std::vector<std::uint8_t>(first, first + size), (std::vector<std::uint8_t>{42, 0, 0, 0}));
}

}  // namespace
}  // namespace qel::serialization
