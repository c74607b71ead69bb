/*
 * Exercises the process storage from creation to teardown, with platform calls made to fail or to
 * run an action first where a test needs a certain order of events. Fixture tests begin without a
 * block or a window class, so the first storage call in them goes through look-up and
 * registration. Values stored through set belong to the storage and go with the reset, while the
 * test that calls insert itself must hold the lock and keep track of who owns what.
 */
#include "storage/process_storage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "platform/winuser.h"

namespace qel::process_storage {
namespace {

namespace p = qel::platform;

// Block and class belong to the process and would outlive a test, so the fixture resets them on
// both sides.
class ProcessStorage : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_for_testing(); }
  void TearDown() override {
    // Goes before the reset, so that a failure a test armed but did not use up cannot hit the
    // platform calls of the reset or of the next test.
    p::testing::clear_failures();
    detail::reset_for_testing();
  }
};

// Checks order, parent links, heights and balance; returns the subtree's height.
std::size_t check_subtree(const node* n, const node* parent, std::vector<std::string>& names) {
  // An empty subtree counts 0, which gives a leaf 1 + max(0, 0) = 1, the height the node stores.
  if (n == nullptr) return 0;
  EXPECT_EQ(n->parent, parent);
  const std::size_t left = check_subtree(n->left, n, names);
  // Taken between the two children, so the names come out in tree order and can be compared with a
  // sorted list.
  names.emplace_back(n->name.chars);
  const std::size_t right = check_subtree(n->right, n, names);
  // Heights are unsigned, so the smaller is taken from the larger: 1 - 2 would wrap to a huge
  // number.
  EXPECT_LE(std::max(left, right) - std::min(left, right), 1u) << n->name.chars;
  EXPECT_EQ(n->height, 1 + std::max(left, right));
  // The stored height serves the parent's checks; it has just been compared with the children's,
  // so a wrong one is reported at its own node first.
  return n->height;
}

TEST_F(ProcessStorage, BlockIsPublishedThroughTheHiddenWindowClassOfTheMainExecutable) {
  block& storage = get_storage_block();
  p::WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  ASSERT_TRUE(p::GetClassInfoExW(p::GetModuleHandleW(nullptr), window_class_name, &record));
  // The window procedure field is no function here: it carries the address of the block, and
  // modules find the block by reading it back.
  EXPECT_EQ(reinterpret_cast<block*>(record.lpfnWndProc), &storage);
  EXPECT_EQ(record.hInstance, nullptr);
  EXPECT_EQ(record.style, 0u);
  EXPECT_EQ(storage.heap, p::GetProcessHeap());
  EXPECT_EQ(storage.empty.value, nullptr);
  EXPECT_EQ(storage.empty.heap, p::GetProcessHeap());
  EXPECT_EQ(&get_storage_block(), &storage);
}

TEST_F(ProcessStorage, AbsentNameGivesZeroAndAnotherTypeIsABadCast) {
  EXPECT_EQ(get<unsigned>("qel::log::context::TlsIndex"), 0u);
  set<unsigned>("qel::log::context::TlsIndex", 17u);
  EXPECT_EQ(get<unsigned>("qel::log::context::TlsIndex"), 17u);
  EXPECT_THROW(get<double>("qel::log::context::TlsIndex"), std::bad_cast);
  // The refused set throws from its find, before it allocates anything, so the 17 stays in place.
  EXPECT_THROW(set<double>("qel::log::context::TlsIndex", 1.0), std::bad_cast);
  // With the same type the value is replaced in its node, hence the count of 1 below.
  set<unsigned>("qel::log::context::TlsIndex", 18u);
  EXPECT_EQ(get<unsigned>("qel::log::context::TlsIndex"), 18u);
  EXPECT_EQ(get_storage_block().count, 1u);
}

TEST_F(ProcessStorage, ReplacingHandsBackTheOldValueAndTypeText) {
  block& storage = get_storage_block();
  // Both find and insert need the lock held. The guard ends with the test body, before TearDown
  // frees the block that contains the mutex.
  std::lock_guard guard(storage.lock);
  heap_buffer first_type("first");
  heap_buffer second_type("second");
  int first = 1, second = 2;
  // The type text is released to the storage, as set does after its insert; 5 is the length of
  // "first" without the NUL.
  entry previous = insert("name", entry{&first, storage.heap, first_type.release(), 5});
  EXPECT_EQ(previous.value, nullptr);
  EXPECT_EQ(previous.type, nullptr);
  previous = insert("name", entry{&second, storage.heap, second_type.release(), 6});
  EXPECT_EQ(previous.value, &first);
  // Adopting the old text frees it when the buffer goes. The old value is a local variable and
  // must not be freed.
  heap_buffer old_type = heap_buffer::adopt(previous.heap, previous.type, previous.type_length);
  EXPECT_STREQ(old_type.c_str(), "first");
  EXPECT_EQ(find("name", "second").value, &second);
  // The test's value lives on the stack: take it out before the tree is freed.
  entry& stored = find("name", "second");
  stored.value = nullptr;
}

TEST_F(ProcessStorage, NameTreeStaysHeightBalancedInByteOrder) {
  std::vector<std::string> names;
  // 7919 and 1000 share no factor, so the 500 numbers differ: 0, 919, 838 and so on. With the two
  // names below that makes 502 nodes, and no set replaces an earlier one.
  for (int i = 0; i < 500; ++i) names.push_back("name" + std::to_string(i * 7919 % 1000));
  names.push_back("\xC3\xA9t\xC3\xA9");  // bytes above 0x7F sort after ASCII
  names.push_back("");
  // A fixed seed repeats the same insertion order on each run of a build, so a failure can be
  // reproduced.
  std::mt19937 shuffle(7);
  std::shuffle(names.begin(), names.end(), shuffle);
  // The value is the name's index, so the loop at the end notices a rebalancing that parts a name
  // from its value.
  for (std::size_t i = 0; i < names.size(); ++i) set<std::size_t>(names[i].c_str(), i);
  block& storage = get_storage_block();
  std::vector<std::string> in_order;
  check_subtree(storage.root, nullptr, in_order);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());  // std::string compares bytes as unsigned
  EXPECT_EQ(in_order, expected);
  EXPECT_EQ(storage.count, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(get<std::size_t>(names[i].c_str()), i);
}

TEST_F(ProcessStorage, ClassLookupErrorsOtherThanMissingAreSystemErrors) {
  // This code does not mean "no such class", so the look-up must give up rather than register one.
  // Its number is the 5 expected below.
  p::testing::inject_failure("GetClassInfoExW", p::ERROR_ACCESS_DENIED, 1);
  try {
    get_storage_block();
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
  }
  EXPECT_NO_THROW(get_storage_block());  // the next call tries again
}

TEST_F(ProcessStorage, LosingTheRegistrationRaceLooksTheClassUpAgain) {
  // The failure reports a rival, but no class exists, so the look-up after it finds nothing
  // either. The call must still end with a block that is published.
  p::testing::inject_failure("RegisterClassExW", p::ERROR_CLASS_ALREADY_EXISTS, 1);
  block& storage = get_storage_block();
  p::WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  ASSERT_TRUE(p::GetClassInfoExW(nullptr, window_class_name, &record));
  EXPECT_EQ(reinterpret_cast<block*>(record.lpfnWndProc), &storage);
}

// The first module of a fresh process finds no class and registers its own at once: one
// look-up, one registration, nothing asked again.
TEST_F(ProcessStorage, TheFirstModuleRegistersAfterOneLookUp) {
  p::testing::call_counter lookups("GetClassInfoExW", "");
  p::testing::call_counter registrations("RegisterClassExW", "");
  block& storage = get_storage_block();
  EXPECT_EQ(lookups.count(), 1);
  EXPECT_EQ(registrations.count(), 1);
  EXPECT_EQ(&get_storage_block(), &storage);
  EXPECT_EQ(lookups.count(), 1);  // cached
}

// Another module registers its class between this module's failed look-up and its own
// registration: this module drops its block and takes the other's, without waiting.
TEST_F(ProcessStorage, AModuleThatLosesTheRaceTakesTheWinnersBlock) {
  // Made as a module makes its block; the fixture frees it with the class.
  auto* rival = new (allocate(p::GetProcessHeap(), sizeof(block))) block{};
  // The block is taken over as it stands, so heap and empty entry must be filled in here: set
  // allocates from the one and find returns the other for absent names.
  rival->heap = p::GetProcessHeap();
  rival->empty = entry{nullptr, rival->heap, nullptr, 0};
  p::testing::inject_action("RegisterClassExW", [rival] {
    p::WNDCLASSEXW record{};
    record.cbSize = sizeof(record);
    // Published the way a module does it, with the block's address in place of the window
    // procedure.
    record.lpfnWndProc = reinterpret_cast<p::WNDPROC>(rival);
    record.lpszClassName = window_class_name;
    ASSERT_NE(p::RegisterClassExW(&record), 0);
  });
  p::testing::call_counter lookups("GetClassInfoExW", "");
  EXPECT_EQ(&get_storage_block(), rival);
  // The first look-up misses, the registration is refused, and the second look-up finds the rival:
  // two in all.
  EXPECT_EQ(lookups.count(), 2);
}

TEST_F(ProcessStorage, RegistrationFailureIsASystemError) {
  // Unlike an existing class, this error leaves nothing to look up, so it goes to the caller.
  p::testing::inject_failure("RegisterClassExW", p::ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_THROW(get_storage_block(), std::system_error);
}

TEST_F(ProcessStorage, ALoadedModuleWithItsOwnCopySharesTheBlock) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its functions must be
  // fetched by name below.
  void* module = ::dlopen(QEL_STORAGE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  // The module's framework is private: its storage code is not ours.
  EXPECT_EQ(::dlsym(module, "_ZN3qel15process_storage17get_storage_blockEv"), nullptr);
  auto module_block = reinterpret_cast<void* (*)()>(::dlsym(module, "test_module_storage_block"));
  auto module_set = reinterpret_cast<void (*)(const char*, unsigned)>(::dlsym(module, "test_module_set"));
  auto module_get = reinterpret_cast<long long (*)(const char*)>(::dlsym(module, "test_module_get"));
  ASSERT_TRUE(module_block && module_set && module_get);

  // Values cross in both directions. The two copies agree on a type by comparing its name text,
  // not the address of a type_info object.
  set<unsigned>("from the executable", 11u);
  EXPECT_EQ(module_block(), &get_storage_block());
  EXPECT_EQ(module_get("from the executable"), 11);
  module_set("from the module", 22u);
  EXPECT_EQ(get<unsigned>("from the module"), 22u);
  set<double>("typed", 1.5);
  EXPECT_EQ(module_get("typed"), -1);  // the module asks for unsigned: bad_cast
  // The module stays loaded: its copy of the framework keeps process-lifetime objects.
}

TEST(ProcessStorageConcurrency, ThreadsCreatingTheBlockTogetherEndWithOne) {
  // Outside the fixture, so the test does its own reset here and at its end.
  detail::reset_for_testing();
  std::vector<block*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Holds the threads back until all have been started, so that their first calls fall close
  // together.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes its own element, and the vector is read after the joins, so it needs no
      // lock.
      seen[i] = &get_storage_block();
      set<int>(("thread " + std::to_string(i)).c_str(), i);
    });
  go.store(true);
  for (auto& t : threads) t.join();
  for (block* b : seen) EXPECT_EQ(b, seen[0]);
  // Eight different names must give eight nodes; a lower count would mean that a value went into a
  // dropped block or that an insert was lost.
  EXPECT_EQ(seen[0]->count, 8u);
  detail::reset_for_testing();
}

}  // namespace
}  // namespace qel::process_storage
