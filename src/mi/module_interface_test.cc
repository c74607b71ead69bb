/*
 * Tests the module accessors, the checked getters, the version checks and the object counters with
 * small modules defined here. Each accessor type keeps one wrapper for the whole process, filled
 * on first use by its acquire function, so tests that share an accessor or an owner also share the
 * module, and their order matters. Failing creations therefore have accessor types of their own.
 * What happens at process exit is observed from outside, by running a separate probe program and
 * comparing its output.
 */
#include "mi/module_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "sandbox.h"

namespace qel::test_modules {

// A module interface as the framework's components declare theirs.
class ITestModule : public ModuleInterfaceBase {
 public:
  // Answers the version given to QEL_INTERFACE_IDENTITY below; the check compares the two, so they
  // have to change together.
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<ITestModule>) const { return 3; }
  virtual int Answer() const = 0;
};

// An exported interface on the other chain.
class ITestExportable : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<ITestExportable>) const { return 5; }
};

}  // namespace qel::test_modules

QEL_INTERFACE_IDENTITY(qel::test_modules::ITestModule, 3);
QEL_INTERFACE_IDENTITY(qel::test_modules::ITestExportable, 5);

namespace qel::test_modules {
namespace {

// Counts every TestModule constructed, including the base part of the derived test modules, so
// tests compare it with a value read beforehand.
std::atomic<int> created{0};

class TestModule : public mi::Module<ITestModule> {
 public:
  TestModule() { ++created; }
  int Answer() const override { return 42; }
};

// Built against an older header: reports version 2 of the interface.
class OldTestModule : public TestModule {
 public:
  std::uint32_t InterfaceVersion(mi::interface_tag<ITestModule>) const override { return 2; }
};

class OldBaseModule : public TestModule {
 public:
  // The base answers 3. A higher number has to be refused as well, and since the interface version
  // still matches, only the base can cause the failure.
  std::uint32_t ModuleInterfaceBaseVersion() const override { return 4; }
};

class TestExportable : public mi::Exportable<ITestExportable> {};

class OldExportable : public mi::Exportable<ITestExportable> {
 public:
  // The required base version is 2, while the interface itself still answers the matching 5.
  std::uint32_t InterfaceBaseVersion() const override { return 1; }
};

using TestOwner = mi::ModuleWrapper<TestModule, ITestModule, &mi::detail::GetModuleLifetimeObject, 201014>;
using TestAccessor = mi::ModuleInterface<ITestModule, &TestOwner::Acquire, &mi::detail::GetModuleLifetimeObject,
                                         mi::EmptyLibraryDescriptor>;

// A second accessor type (its own instance wrapper) over the same owner.
struct NamedLibrary {
  // A different descriptor makes a different ModuleInterface instantiation and so a second wrapper
  // singleton. The name is only recorded; no file of that name is needed.
  static constexpr const char* name = "test_module.dll";
};
using SecondAccessor =
    RequireAlreadyLoaded<ITestModule, &TestOwner::Acquire, &mi::detail::GetModuleLifetimeObject, NamedLibrary>;

// Throws while the wrapper is being constructed, outside the block that fills load_error, so it is
// the singleton's creation that fails and not a stored load error.
std::shared_ptr<ITestModule> failing_acquire() { throw exceptions::error(87, "cannot create the module"); }
using FailingAccessor = mi::ModuleInterface<ITestModule, &failing_acquire, &mi::detail::GetModuleLifetimeObject,
                                            mi::EmptyLibraryDescriptor>;

// Fails at the same point as above, but with the one error type that IsAvailable turns into false.
std::shared_ptr<ITestModule> delay_load_acquire() { throw exceptions::delay_load_failed(); }
using DelayLoadAccessor = mi::ModuleInterface<ITestModule, &delay_load_acquire, &mi::detail::GetModuleLifetimeObject,
                                              mi::EmptyLibraryDescriptor>;

using OldOwner = mi::ModuleWrapper<OldTestModule, ITestModule, &mi::detail::GetModuleLifetimeObject, 201006, 1>;
using OldAccessor = mi::ModuleInterface<ITestModule, &OldOwner::Acquire, &mi::detail::GetModuleLifetimeObject,
                                        mi::EmptyLibraryDescriptor>;

// The binary's registry, except that it reports as in use the module a test names.
class InUseRegistry final : public mi::IModuleLifetime {
 public:
  mi::destruction_cookie RegisterDestruction(std::function<void()> callback, std::uintptr_t word,
                                             std::uint32_t priority) override {
    return real_->RegisterDestruction(std::move(callback), word, priority);
  }
  void UnregisterDestruction(mi::destruction_cookie& cookie) override { real_->UnregisterDestruction(cookie); }
  void RegisterModule(const mi::IModule* module) override { real_->RegisterModule(module); }
  bool IsModuleRegistered(const void* address) override { return real_->IsModuleRegistered(address); }
  std::shared_ptr<mi::IModule> RunFactory(const mi::module_factory& factory) override {
    return real_->RunFactory(factory);
  }
  // Remembers the question before answering it, so a test can see that the registry was asked even
  // when Unload throws. Null never counts as in use, although in_use is null by default.
  bool IsModuleInUse(const mi::IModule* module) override {
    asked = module;
    return module != nullptr && module == in_use;
  }
  void Shutdown() override {}
  void SetTerminating() override {}

  const mi::IModule* in_use = nullptr;
  const mi::IModule* asked = nullptr;

 private:
  std::shared_ptr<mi::IModuleLifetime> real_ = mi::detail::GetModuleLifetimeObject();
};

std::shared_ptr<InUseRegistry> in_use_registry() {
  // One object for the whole process, so that the in_use a test sets is the one Unload reads
  // through the accessor's registry function.
  static const auto registry = std::make_shared<InUseRegistry>();
  return registry;
}
// The accessor's template parameter is a pointer to a function returning exactly
// shared_ptr<IModuleLifetime>; a function returning the derived pointer does not convert to it,
// hence this second function.
std::shared_ptr<mi::IModuleLifetime> in_use_registry_object() { return in_use_registry(); }

// An accessor of the test module that asks the registry above.
using InUseAccessor =
    mi::ModuleInterface<ITestModule, &TestOwner::Acquire, &in_use_registry_object, mi::EmptyLibraryDescriptor>;

// On Linux this link resolves to the path of the running program, which the version error is
// expected to print.
std::string this_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ModuleInterface, IsLoadedDoesNotCreateTheModule) {
  EXPECT_FALSE(TestAccessor().IsLoaded());
  // Holds only while nothing in the process has constructed a TestModule, so this test has to run
  // before those that do.
  EXPECT_EQ(created.load(), 0);
}

TEST(ModuleInterface, CreatesTheModuleOnFirstUseOnce) {
  const int before = created.load();
  TestAccessor accessor;
  EXPECT_TRUE(accessor.IsAvailable());
  EXPECT_TRUE(accessor.IsLoaded());
  ASSERT_NE(accessor.Get(), nullptr);
  EXPECT_EQ(accessor.Get()->Answer(), 42);
  EXPECT_EQ(accessor.Lock(), accessor.GetInstance().lock()) << "locked in place: the same module";
  EXPECT_TRUE(SecondAccessor().IsAvailable());
  // Two wrappers, one module: both accessors acquire from TestOwner, so the count below rises by
  // one and not by two.
  EXPECT_EQ(SecondAccessor().Get(), accessor.Get());
  EXPECT_EQ(created.load(), before + 1);
  // IsModuleRegistered takes a plain address, so the conversion to IModule has to happen first;
  // after the conversion to void no base adjustment is possible.
  EXPECT_TRUE(mi::detail::GetModuleLifetimeObject()->IsModuleRegistered(static_cast<mi::IModule*>(accessor.Get())));
}

TEST(ModuleInterface, UnloadReturnsFalseAndTheModuleStaysUsable) {
  TestAccessor accessor;
  // Unload goes through the wrapper as well, so it creates the module if this test runs alone.
  EXPECT_FALSE(accessor.Unload());
  EXPECT_FALSE(SecondAccessor().Unload());
  ASSERT_NE(accessor.Get(), nullptr);
  EXPECT_EQ(accessor.Get()->Answer(), 42);
}

// Unload asks the registry first: a module still in use is a broken invariant, whatever the
// library; only a module nobody uses gets the answer that there was no library to unload.
TEST(ModuleInterface, UnloadOfAModuleStillInUseIsFatal) {
  InUseAccessor accessor;
  const auto* module = static_cast<const mi::IModule*>(accessor.Get());
  ASSERT_NE(module, nullptr);
  in_use_registry()->in_use = module;
  try {
    accessor.Unload();
    // ADD_FAILURE continues, whereas FAIL would return here and leave in_use set in the registry
    // that outlives the test.
    ADD_FAILURE() << "unloaded a module in use";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Attempt to unload a module which is still used by another");
  }
  EXPECT_EQ(in_use_registry()->asked, module);
  // Cleared so that the next Unload finds the module unused, and so that a non-null asked
  // afterwards can only come from that call.
  in_use_registry()->in_use = nullptr;
  in_use_registry()->asked = nullptr;
  EXPECT_FALSE(accessor.Unload());
  EXPECT_EQ(in_use_registry()->asked, module) << "the registry is asked every time";
  EXPECT_EQ(accessor.Get()->Answer(), 42);
}

TEST(ModuleInterface, FailedCreationIsNotLoadedButUnavailableRethrows) {
  FailingAccessor accessor;
  // No wrapper exists yet, so IsLoaded answers without calling the acquire function.
  EXPECT_FALSE(accessor.IsLoaded());
  try {
    accessor.IsAvailable();
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
  }
  // The creation has now failed. IsLoaded and IsInstanceCreated turn that into false, while
  // GetInstance and Lock let the error through.
  EXPECT_FALSE(accessor.IsLoaded());
  EXPECT_FALSE(accessor.IsInstanceCreated());
  EXPECT_THROW(accessor.GetInstance(), exceptions::error);  // no retry: the same error again
  EXPECT_THROW(accessor.Lock(), exceptions::error);
}

TEST(ModuleInterface, DelayLoadFailureMeansNotAvailable) {
  // The same kind of failure as in the test before, but IsAvailable catches this type instead of
  // passing it on.
  EXPECT_FALSE(DelayLoadAccessor().IsAvailable());
  EXPECT_FALSE(DelayLoadAccessor().IsLoaded());
}

TEST(ModuleVersionCheck, WrongInterfaceVersionNamesBothBinariesAndVersions) {
  auto module = OldAccessor().GetInstance().lock();
  ASSERT_TRUE(module);
  std::atomic<bool> checked{false};
  // The second round shows that a failed check is not remembered as done: the flag stays false and
  // the same error is thrown again.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    try {
      mi::CheckInterfaceVersionOnce(*module, checked);
      FAIL();
    } catch (const WrongIfcVersion& e) {
      const std::string exe = this_executable();
      // The first block is the requirement (version 3), the second the implementation (version 2).
      // Both name this executable because the check and the module are compiled into the same
      // program.
      EXPECT_EQ(std::string(e.what()),
                "Wrong interface version implemented.\nModule: " + exe +
                    "\n:\n\tInterface: qel::test_modules::ITestModule\n\tVersion: 3\nModule: " + exe +
                    "\n:\n\tImplementation: qel::test_modules::(anonymous namespace)::OldTestModule\n\tVersion: 2");
    }
    EXPECT_FALSE(checked.load());  // the next call checks again
  }
}

TEST(ModuleVersionCheck, BasesAreCheckedBeforeTheInterface) {
  struct case_t {
    std::function<void()> check;
    const char* part;
    const char* required;
  };
  OldBaseModule old_base;
  OldExportable old_exportable;
  // Both objects answer the right version for their own interface, so an error naming the base
  // part can only come from the check of the bases. One case covers the module chain, the other
  // the exportable chain.
  const case_t cases[] = {
      {[&] { mi::CheckInterfaceVersion<ITestModule>(old_base); }, "qel::ModuleInterfaceBase", "3"},
      {[&] { mi::CheckInterfaceVersion<ITestExportable>(old_exportable); }, "qel::InterfaceBase", "2"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.part);
    try {
      c.check();
      FAIL();
    } catch (const WrongIfcVersion& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(std::string("\tInterface: ") + c.part + "\n\tVersion: " + c.required), std::string::npos)
          << text;
    }
  }
}

// Counts how often a getter asks for its version.
class CountingModule : public TestModule {
 public:
  std::uint32_t InterfaceVersion(mi::interface_tag<ITestModule>) const override {
    ++asked;
    return 3;
  }
  // Mutable because the version function that counts is const.
  mutable int asked = 0;
};

TEST(ModuleVersionCheck, MatchingVersionsAreCheckedOnce) {
  CountingModule module;
  TestExportable exportable;
  std::atomic<bool> checked{false};
  // The first call asks the module and sets the flag; the other two see the flag and return, so
  // asked ends at 1.
  for (int call = 0; call < 3; ++call) mi::CheckInterfaceVersionOnce<ITestModule>(module, checked);
  EXPECT_TRUE(checked.load());
  EXPECT_EQ(module.asked, 1);
  EXPECT_NO_THROW(mi::CheckInterfaceVersion<ITestExportable>(exportable));
}

TEST(ModuleGetter, ChecksAndThrowsTheGoneErrorWhenThereIsNoModule) {
  std::atomic<bool> checked{false};
  auto module = mi::GetCheckedModule<TestAccessor, exceptions::error>(checked, "Test module already unloaded.");
  EXPECT_EQ(module->Answer(), 42);
  EXPECT_TRUE(checked.load());
  try {
    // The flag is already true from the first getter call, but that does not matter: Lock throws
    // before the flag is looked at. The getter catches only object_already_destroyed, so the
    // original error arrives instead of the fatal one named here.
    mi::GetCheckedModule<DelayLoadAccessor, exceptions::fatal>(checked, "Tasks module already destroyed");
    FAIL();
  } catch (const exceptions::delay_load_failed&) {
    // a failed wrapper rethrows its error before the module's absence is noticed
  }
}

// An accessor that went itself at the end of the process, after its module.
struct DestroyedAccessor {
  using interface_type = ITestModule;
  // Lock is all that GetCheckedModule needs besides interface_type, so this stands for a destroyed
  // singleton without ending the process.
  std::shared_ptr<ITestModule> Lock() { throw lifetime::object_already_destroyed(); }
};

TEST(ModuleGetter, AnAccessorGoneAtTheEndIsTheGoneErrorToo) {
  std::atomic<bool> checked{false};
  try {
    mi::GetCheckedModule<DestroyedAccessor, exceptions::fatal>(checked, "Test module already destroyed");
    FAIL() << "no exception";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Test module already destroyed");
  }
  // The missing module is reported before any version check, so the flag is untouched.
  EXPECT_FALSE(checked.load());
}

TEST(ObjectCounters, ModulesCountInBothHalvesAndHalvesWrapOnTheirOwn) {
  const std::uint32_t modules = mi::detail::live_modules();
  const std::uint32_t exportables = mi::detail::live_exportables();
  {
    TestModule module;
    TestExportable exportable;
    EXPECT_EQ(mi::detail::live_modules(), modules + 1);
    // A module is an exportable object too, so the two objects add 2 here but only 1 to the
    // modules.
    EXPECT_EQ(mi::detail::live_exportables(), exportables + 2);
  }
  EXPECT_EQ(mi::detail::live_modules(), modules);
  // Takes the low half one below zero: with 5 live modules the delta is -6, and 5 - 6 wraps to
  // 0xFFFFFFFF.
  mi::detail::UpdateObjectCounters(mi::detail::pack_deltas(-static_cast<std::int32_t>(modules) - 1, 0));
  EXPECT_EQ(mi::detail::live_modules(), 0xFFFFFFFFu);
  EXPECT_EQ(mi::detail::live_exportables(), exportables);  // no borrow from the high half
  // Gives the same amount back (+6 in that example), because the counter belongs to the whole
  // process and is still used after this test.
  mi::detail::UpdateObjectCounters(mi::detail::pack_deltas(static_cast<std::int32_t>(modules) + 1, 0));
  EXPECT_EQ(mi::detail::live_modules(), modules);
}

}  // namespace
}  // namespace qel::test_modules

namespace qel::test_modules {
namespace {

// Exit order cannot be checked from inside the process that is ending, so a probe program prints
// each stage and its whole output is compared. Without a holder the module dies with its owner,
// and the surviving accessor gives null and the getter its gone error. With "hold" the accessor's
// weak reference can still be locked until the last holder lets go.
TEST(ModuleLifetimeAtExit, OwnerGoesBeforeTheAccessorAndAHolderKeepsTheModule) {
  struct case_t {
    const char* argument;
    const char* expected;
  };
  const case_t cases[] = {
      {"",
       "running: available yes, get module, getter 7\n"
       "module destroyed\n"
       "between owner and accessor: available no, get null, getter: Probe module already unloaded.\n"
       "after-main list done\n"},
      // The owner lets go, but the module lives on with its last holder.
      {"hold",
       "running: available yes, get module, getter 7\n"
       "between owner and accessor: available yes, get module, getter 7\n"
       "still held answers 7\n"
       "module destroyed\n"
       "after-main list done\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.argument);
    // Starts at a value other than 0, so a status that was never written cannot pass as success.
    int status = -1;
    EXPECT_EQ(test::run_command(std::string(QEL_MI_EXIT_PROBE) + " " + c.argument, &status), c.expected);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace qel::test_modules
