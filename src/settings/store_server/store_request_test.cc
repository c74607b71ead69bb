/*
 * Checks which malformed requests are refused and how a request yields its property path. The
 * first test runs a table of faulty constructions through one helper that compares code and
 * message. The second reads the parts back from a kept path, then composes paths from parts for
 * several store types, and ends with an invalid kept path and a type that has no scheme.
 */
#include "settings/store_server/store_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "root/text.h"
#include "settings/property_error.h"

namespace qel::settings {
namespace {

struct refused_case {
  const char* name;
  // Construction is wrapped in a callable so that it throws inside the helper's try block and not
  // while the table is being built.
  std::function<void()> make;
  const char* message;
};

// The message and code 87 of what `make` throws.
void expect_refused(const refused_case& c) {
  SCOPED_TRACE(c.name);
  try {
    c.make();
    // ADD_FAILURE records the failure without throwing, so the remaining cases still run.
    ADD_FAILURE() << "no property_error";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), c.message);
  }
}

TEST(StoreRequest, MalformedRequestsAreRefusedWith87InTheirOrder) {
  const PropertyPath good(L"wzcfg://settings/Common/Key");
  // Some rows carry two faults to pin the order of the checks: type 0 with an empty physical path
  // reports the type, and an empty physical path with a line feed in the section reports the
  // physical path.
  const refused_case cases[] = {
      {"path of type 0", [] { StoreRequest(PropertyPath(L"nothing://s/c/k"), L""); },
       "Invalid store specified, check your property path"},
      {"path without physical path", [&] { StoreRequest(good, L""); }, "PhysicalPath cannot be empty"},
      {"line feed in the physical path", [&] { StoreRequest(good, L"/data/a\nb.ini"); }, "Illegal characters in path"},
      {"carriage return in the path", [] { StoreRequest(PropertyPath(L"wzcfg://settings/Com\rmon/Key"), L"/x.ini"); },
       "Illegal characters in path"},
      {"parts of type 0", [] { StoreRequest(StoreType::Unknown, L"", L"s", L"k"); }, "Invalid store specified"},
      {"parts without physical path", [] { StoreRequest(StoreType::IniFile, L"", L"s\n", L"k"); },
       "PhysicalPath cannot be empty"},
      {"line feed in the section", [] { StoreRequest(StoreType::IniFile, L"/x.ini", L"Sec\ntion", L"k"); },
       "Illegal characters in path"},
      {"carriage return in the key", [] { StoreRequest(StoreType::Memory, L"m", L"s", L"k\r"); },
       "Illegal characters in path"},
      {"line feed in the physical path of parts", [] { StoreRequest(StoreType::Config, L"a\n", L"s", L"k"); },
       "Illegal characters in path"},
  };
  for (const refused_case& c : cases) expect_refused(c);
}

TEST(StoreRequest, PartsComeFromThePathOrAreComposedIntoOne) {
  const PropertyPath kept(L"wzcfg://settings/A/B/Key");
  const StoreRequest from_path(kept, L"/data/settings.ini");
  EXPECT_EQ(from_path.GetStoreType(), StoreType::Config);
  EXPECT_EQ(from_path.PhysicalPath(), L"/data/settings.ini");
  // The store is the first component and the key the last; what lies between, slashes included, is
  // the section.
  EXPECT_EQ(from_path.Section(), L"A/B");
  EXPECT_EQ(from_path.Key(), L"Key");
  EXPECT_EQ(from_path.GetPropertyPath(), kept);

  struct composed_case {
    StoreType type;
    const wchar_t* physical;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* path;
  };
  // The rows cover both separators, a name with several dots, one with neither folder nor dot, and
  // an empty key, which leaves no trailing slash in the composed path.
  const composed_case cases[] = {
      {StoreType::Config, L"C:\\data\\settings.ini", L"Sec", L"Key", L"wzcfg://settings/Sec/Key"},
      {StoreType::Defaults, L"/opt/product/Setup/config.def", L"S", L"", L"wzdef://config/S"},
      {StoreType::Registry, L"LocalMachine", L"S/T", L"K", L"registry://LocalMachine/S/T/K"},
      {StoreType::Memory, L"store.a.b", L"S", L"K", L"mem://store/S/K"},
      {StoreType::ResConfig, L"/r/res.ini", L"S", L"K", L"rescfg://res/S/K"},
  };
  for (const composed_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.path));
    const PropertyPath path = StoreRequest(c.type, c.physical, c.section, c.key).GetPropertyPath();
    EXPECT_EQ(path.getRawText(), c.path);
    EXPECT_EQ(path.GetStoreType(), c.type);
  }
  // An invalid kept path gives way to the composed one.
  const StoreRequest store_only(PropertyPath(L"wzcfg://"), L"/data/other.ini");
  // The type still comes from the path's scheme and the store name from "other.ini"; section and
  // key are empty, so nothing follows the store.
  EXPECT_EQ(store_only.GetPropertyPath().getRawText(), L"wzcfg://other");
  // A raw ini file has no scheme.
  try {
    // The constructor accepts this type, so the error comes from composing the path, with code 13
    // where the constructors use 87.
    StoreRequest(StoreType::IniFile, L"/data/raw.ini", L"S", L"K").GetPropertyPath();
    ADD_FAILURE() << "no property_error";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_STREQ(e.what(), "Store type is unknown");
  }
}

}  // namespace
}  // namespace qel::settings
