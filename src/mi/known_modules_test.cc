/*
 * Pins the interface identities and library names of the known modules to literals written out
 * here, so a changed required version or name has to be changed in both places. The tests read
 * compile-time constants only: no accessor is called, so no module is created.
 */
#include "mi/known_modules.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::mi {
namespace {

// Each identity is a type of its own, so its two constants are copied into this plain struct to
// let all interfaces share one array.
struct identity_case {
  const char* name;
  std::uint32_t version;
};

template <typename I>
identity_case identity_of() {
  return {interface_identity<I>::name, interface_identity<I>::version};
}

TEST(KnownModules, InterfaceIdentitiesCarryTheRequiredVersions) {
  const identity_case expected[] = {
      {"qel::tasklib::task_processor_ifc", 4},          {"qel::tasklib::tasks_core_module", 6},
      {"qel::tasklib::task_scheduler_ifc", 9},          {"qel::serialization::IBinSerializationModule", 2},
      {"qel::serialization::IJsonConversionModule", 3}, {"qel::event_routing::IModule", 16},
      {"qel::event_routing::IEventRouting", 15},        {"qel::event_routing::IRequestRouting", 10},
      {"qel::event_routing::ISnowballRouting", 4},      {"qel::event_routing::rpc::IModule", 10},
  };
  // Paired with the array above by index, and the loop runs to the length of expected: a new
  // interface goes into both arrays, at the same position.
  const identity_case actual[] = {
      identity_of<tasklib::task_processor_ifc>(),          identity_of<tasklib::tasks_core_module>(),
      identity_of<tasklib::task_scheduler_ifc>(),          identity_of<serialization::IBinSerializationModule>(),
      identity_of<serialization::IJsonConversionModule>(), identity_of<event_routing::IModule>(),
      identity_of<event_routing::IEventRouting>(),         identity_of<event_routing::IRequestRouting>(),
      identity_of<event_routing::ISnowballRouting>(),      identity_of<event_routing::rpc::IModule>(),
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    // Converted to std::string to compare the characters; two const char pointers would be
    // compared by address.
    EXPECT_EQ(std::string(actual[i].name), expected[i].name);
    EXPECT_EQ(actual[i].version, expected[i].version);
  }
}

TEST(KnownModules, LibraryNamesAreKeptAsData) {
  struct case_t {
    const char* actual;
    const char* expected;
  };
  const case_t cases[] = {
      {tasklib::detail::tasks_library_descriptor::name, "tasks_core.dll"},
      {tasklib::performance_logger::performance_logger_storage_library_descriptor::name, "tasks_core.dll"},
      {serialization::detail::LibraryDescriptor::name, "serialization.dll"},
      {event_routing::detail::LibraryDescriptor::name, "event_routing.dll"},
      {event_routing::rpc::detail::LibraryDescriptor::name, "event_routing_rpc.dll"},
  };
  for (const case_t& c : cases) EXPECT_STREQ(c.actual, c.expected);
  // No library is a null name, not an empty string, so code that reads a descriptor's name must
  // allow for null.
  EXPECT_EQ(EmptyLibraryDescriptor::name, nullptr);
}

}  // namespace
}  // namespace qel::mi
