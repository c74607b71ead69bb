#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace qel::event_routing {
namespace {

// The child uses the module, registers data types and handlers, and ends like the application:
// the module goes first, then the type registrations, the serialization modules and the
// accessors. An event delivered as the module closes leaves its data in a handler's queue whose
// runner never runs; the data goes with the queue, so the type registrations do not wait for it.
// `timeout` turns a hang into a failure.
TEST(EventRoutingExitOrder, ChildEndsInOrderWithoutHanging) {
  int status = -1;
  const std::string output = test::run_command(std::string("timeout 60 ") + QEL_EVENT_ROUTING_EXIT_PROBE, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "answer echo\n"
            "before the module: module alive yes\n"
            "after the module: module alive no, enumeration type creatable yes\n"
            "broadcast after the module: Event routing module already unloaded.\n"
            "a delivery as the module closed: done\n"
            "after the type registrations: enumeration type creatable no\n"
            "after the serialization modules: Binary Serialization Module already unloaded.\n"
            "after the accessors: module loaded no, getter gives none\n"
            "after-main list done\n");
}

}  // namespace
}  // namespace qel::event_routing
