/*
 * Checks how an enumeration travels to JSON and back, using a local enumeration that declares its
 * names the way production ones do. FromJson and ToJson reach the name maps through a singleton
 * created on first use, which the last test follows into the exit teardown. Duplicate values and
 * names are tried on maps built directly, since the singleton only sees the one valid table.
 */
#include "serialization/json_enum_maps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "expect_error.h"
#include "lifetime/at_exit.h"
#include "serialization/json_forms.h"
#include "serialization/testing/json_texts.h"

namespace qel::serialization {
namespace {

using testing::fast_text;
using testing::parse_text;

// The underlying type is spelled out because the maps accept only enumerations of 32 bits.
enum class stage : std::int32_t {
  beforeHandling = 0,
  localHandlers = 1,
  allHandlers = 2,
  fallbackHandlers = 3,
  finished = 4,
  redirectionHandlers = 5,
  rpc = 6,
};

// Found by argument-dependent lookup, so it must stand in the namespace of stage. The argument
// serves only to select the overload; its value is not used.
enum_json_names<stage> serialization_enum_names(stage) {
  return {"qel::serialization::stage",
          {{stage::beforeHandling, "beforeHandling"},
           {stage::localHandlers, "localHandlers"},
           {stage::allHandlers, "allHandlers"},
           {stage::fallbackHandlers, "fallbackHandlers"},
           {stage::finished, "finished"},
           {stage::redirectionHandlers, "redirectionHandlers"},
           {stage::rpc, "rpc"}}};
}

// The start of each error text that the maps themselves throw: the qualified name from the table
// above, set after "enum ".
constexpr const char* prefix = "qel::serialization::impl::EnumConversionMaps<enum qel::serialization::stage>";

// The fatal error a call throws, or an empty text.
template <typename Fn>
std::string fatal_of(Fn&& fn) {
  // Only the fatal type is caught, so an exception of another type leaves the helper and fails the
  // test.
  try {
    fn();
  } catch (const exceptions::fatal& e) {
    return e.what();
  }
  return "";
}

TEST(EnumConversionMaps, ReadsNumbersNamesAndObjects) {
  struct read_case {
    const char* json;
    std::int32_t expected;
  };
  // Numbers need no name: 99 is accepted as it is, and so is the lowest 32-bit value. A fraction
  // is cut off, so 5.7 gives 5.
  const read_case cases[] = {
      {R"("finished")", 4},
      {R"({"name":"finished"})", 4},
      {R"({"value":99})", 99},
      {R"(99)", 99},
      {R"(-2147483648)", -2147483648LL},
      {R"(5.7)", 5},
      // "value" wins over "name", even against it.
      {R"({"value":1,"name":"finished"})", 1},
      {R"({"value":6,"other":true})", 6},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts at 6, so in rows that expect another number a reader that stored nothing would be
    // noticed.
    stage value = stage::rpc;
    FromJson(parse_text(c.json), value);
    EXPECT_EQ(static_cast<std::int32_t>(value), c.expected);
  }
}

TEST(EnumConversionMaps, WritesTheNameOnlyWhereTheValueHasOne) {
  EXPECT_EQ(fast_text(ToJson(stage::finished)), "{\"name\":\"finished\",\"value\":4}\n");
  // An unnamed value is written without "name" and not refused, which lets it survive the round
  // trips below.
  EXPECT_EQ(fast_text(ToJson(static_cast<stage>(99))), "{\"value\":99}\n");
  stage unnamed = stage::beforeHandling;
  FromJson(ToJson(static_cast<stage>(99)), unnamed);
  EXPECT_EQ(static_cast<std::int32_t>(unnamed), 99);
  stage negative = stage::beforeHandling;
  FromJson(ToJson(static_cast<stage>(-5)), negative);
  EXPECT_EQ(static_cast<std::int32_t>(negative), -5);
}

TEST(EnumConversionMaps, ErrorsNameTheEnumeration) {
  struct error_case {
    const char* json;
    std::string text;
  };
  // Member names and enum names are matched by exact case. A "value" that is present but null
  // still wins over "name" and fails, with no second try by name. The two overflow rows carry no
  // enumeration name because the general number reader throws them.
  const error_case cases[] = {
      {"[1]", std::string(prefix) + "::EnumFromJson: Object value expected."},
      {"true", std::string(prefix) + "::EnumFromJson: Object value expected."},
      {"null", std::string(prefix) + "::EnumFromJson: Object value expected."},
      {"{}", std::string(prefix) + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"({"Value":1,"Name":"rpc"})",
       std::string(prefix) + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"({"value":"4"})", std::string(prefix) + "::FromNumber: numeric value expected."},
      {R"({"value":null,"name":"rpc"})", std::string(prefix) + "::FromNumber: numeric value expected."},
      {R"({"name":4})", std::string(prefix) + "::FromString: string value expected."},
      {R"("Finished")", std::string(prefix) + "::FromString: unknown enum name."},
      {R"({"name":"none"})", std::string(prefix) + "::FromString: unknown enum name."},
      {R"(2147483648)", "qel::serialization::FromJson: Numeric value overflow."},
      {R"({"value":-2147483649})", "qel::serialization::FromJson: Numeric value overflow."},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.json);
    stage value = stage::rpc;
    const exceptions::error e = test::error_of([&] { FromJson(parse_text(c.json), value); });
    // The whole text is compared, so changing a single word of a message breaks this test.
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(e.code(), -1);
  }
}

TEST(EnumConversionMaps, OverflowStoresTheNarrowedValue) {
  stage value = stage::rpc;
  // 4294967297 is 2^32 + 1; its low 32 bits are 1, which is stored before the overflow error is
  // thrown.
  EXPECT_THROW(FromJson(parse_text("4294967297"), value), exceptions::error);
  EXPECT_EQ(static_cast<std::int32_t>(value), 1);
}

TEST(EnumConversionMaps, DuplicatesAreBrokenInvariants) {
  using maps = impl::EnumConversionMaps<stage>;
  // The value of rpc comes twice under different names, so the value check fires.
  EXPECT_EQ(fatal_of([] {
              maps(enum_json_names<stage>{"x", {{stage::rpc, "a"}, {stage::finished, "b"}, {stage::rpc, "c"}}});
            }),
            "Duplcate values are not supported");
  // Here the values differ and only the name "a" repeats, so the value is accepted and the name
  // check fires.
  EXPECT_EQ(fatal_of([] {
              maps(enum_json_names<stage>{"x", {{stage::rpc, "a"}, {stage::finished, "a"}}});
            }),
            "Duplcate names are not supported");
  // The default argument fetches the table of stage, and its seven distinct pairs must be found in
  // both directions.
  const maps built;
  EXPECT_EQ(built.value_to_name().size(), 7u);
  EXPECT_EQ(built.value_to_name().at(5), "redirectionHandlers");
  EXPECT_EQ(built.name_to_value().at("rpc"), 6);
}

TEST(EnumConversionMaps, OneInstanceUntilTheLowLevelTeardown) {
  EXPECT_EQ(&impl::EnumConversionMaps<stage>::instance(), &impl::EnumConversionMaps<stage>::instance());
}

TEST(EnumConversionMapsDeathTest, LivesUntilLongevityTen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first ToJson creates the maps, so they exist before exit. The two actions run on either
  // side of their teardown, the higher number first: at 11 the maps still answer, at 9 they are
  // gone.
  EXPECT_EXIT(
      {
        ToJson(stage::rpc);
        auto probe = [](const char* when) {
          // Late use throws and does not build the maps a second time; the probe prints which of
          // the two happened.
          try {
            std::fprintf(stderr, "%s: %s", when, fast_text(ToJson(stage::rpc)).c_str());
          } catch (const lifetime::object_already_destroyed&) {
            std::fprintf(stderr, "%s: destroyed\n", when);
          }
        };
        lifetime::create_at_exit_action_node(11, [probe] { probe("at 11"); });
        lifetime::create_at_exit_action_node(9, [probe] { probe("at 9"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "at 11: \\{\"name\":\"rpc\",\"value\":6\\}\nat 9: destroyed");
}

}  // namespace
}  // namespace qel::serialization
