/*
 * Drives the watcher link end to end against a fake watcher serving the same local endpoint, and
 * compares what the watcher receives with hand-written bytes. The order under test is bind,
 * attach, set the attached mark, update, detach. The attach leaves the mark to its caller, so the
 * tests set it themselves, while the install tests expect the module to do it. Binding, debugger
 * probe and the patched IsDebuggerPresent code are process-wide, so the fixtures reset or restore
 * them between cases. One test runs under a real tracer instead of the probe.
 */
#include "crashguard/dump_watcher_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/testing/code_restorer.h"
#include "crashguard/testing/fake_dump_watcher.h"
#include "crashguard/testing/install_state.h"
#include "log/testing/log_capture.h"
#include "platform/debugapi.h"
#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "product/product_info.h"
#include "root/text.h"
#include "sandbox.h"
#include "tracer.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using testing::FakeDumpWatcher;

// What DumpWatcherEndpoint builds for the brand word "lumiscan". The install tests take the
// endpoint from the product info instead, because the install derives it from there.
const std::wstring kEndpoint = L"[lumiscanZeRudier64]";

// Plain functions, because the probe hook stores a bare function pointer and cannot hold a
// capturing lambda.
bool DebuggerThere() { return true; }
bool NoDebugger() { return false; }

// Every case starts with no debugger and no binding, and leaves none.
class DumpWatcherLinkConcurrency : public ::testing::Test {
 protected:
  // The probe is set before any attach: under a real debugger the attach would otherwise return
  // false before sending a request.
  void SetUp() override {
    detail::SetDebuggerProbeForTesting(&NoDebugger);
    handler().SetDumpFolder(L"/d");
  }
  // The mark is cleared first. A case may end with the probe still reporting a debugger, and a
  // detach with both mark and debugger present would raise the detach notice. With the mark gone
  // the detach just frees the binding.
  void TearDown() override {
    handler().SetAttached(false);
    detail::DetachResidentDumpWatcher(handler());  // frees the binding
    detail::SetDebuggerProbeForTesting(nullptr);
  }
  detail::CrashHandler& handler() { return module_.Handler(); }

  // Binds, asks the watcher to attach and keeps the mark as the install does.
  bool Attach() {
    // The bind comes first because the attach sends its call through the process-wide binding. A
    // failed bind skips the attach and leaves the mark false.
    const bool attached = detail::BindResidentDumpWatcher(kEndpoint) && detail::AttachResidentDumpWatcher(handler());
    handler().SetAttached(attached);
    return attached;
  }

  // A successful attach overwrites the start of IsDebuggerPresent and the detach does not put it
  // back, which would leak into later tests. Declared before module_, so it is destroyed after it.
  testing::CodeRestorer is_debugger_present_{"IsDebuggerPresent"};
  CrashGuardModule module_;
};

// Takes ints because values such as 0xed do not fit a signed char and would be rejected as
// narrowing in a braced list. Zero bytes are kept, which a string built from a C literal would
// lose.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// The interface id, version 3.0 and the procedure, as a watcher reads them.
std::string Header(int procedure, std::size_t argument_bytes) {
  // 28 bytes: 16 of interface id, 4 of version, 4 of procedure and 4 of argument length. The first
  // three id fields are little-endian, so 0x15da0ced appears as ed 0c da 15. Just the low 16 bits
  // of the length are written, enough for arguments up to 65535 bytes.
  return Bytes({0xed, 0x0c, 0xda, 0x15, 0x2d, 0x3e, 0x59, 0x4f, 0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96,  //
                0x03, 0x00, 0x00, 0x00, procedure, 0x00, 0x00, 0x00, static_cast<int>(argument_bytes & 0xFF),
                static_cast<int>(argument_bytes >> 8 & 0xFF), 0x00, 0x00});
}

TEST_F(DumpWatcherLinkConcurrency, AttachAndUpdateRequestsAsTheWatcherReadsThem) {
  FakeDumpWatcher watcher(kEndpoint);
  handler().ExchangeFullDumpFraction(1);  // every dump full: the switch is 1 whatever the seed
  ASSERT_TRUE(Attach());
  handler().SetDumpFolder(L"/dümps");
  ASSERT_TRUE(detail::UpdateResidentDumpWatcher(handler()));
  const auto requests = watcher.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Folder "/d": 2 UTF-16 units; first chance 0, then 1, 1, full dump 1.
  EXPECT_EQ(requests[0], Header(0, 12) + Bytes({0x02, 0, 0, 0, 0x2f, 0, 0x64, 0, 0, 1, 1, 1}));
  // "/dümps" is 6 UTF-16 units, with ü as the single unit 0x00fc: 4 bytes of count, 12 of text and
  // 4 switches make 20.
  EXPECT_EQ(requests[1], Header(1, 20) + Bytes({0x06, 0, 0, 0, 0x2f, 0, 0x64, 0, 0xfc, 0, 0x6d, 0, 0x70, 0, 0x73, 0,
                                                0, 1, 1, 1}));
}

TEST_F(DumpWatcherLinkConcurrency, AttachUpdateAndDetachTable) {
  struct Case {
    const char* name;
    bool server;
    std::optional<std::uint32_t> answer;  // none: the watcher hangs up without answering
    bool debugger_before;                 // a debugger is attached before the attach
    bool attached;
    // A refusal or a hang-up still counts as one request, since the watcher had received it. With
    // a debugger present the attach returns before calling, so the count is 0.
    std::size_t attach_requests;
  };
  const Case cases[] = {
      {"attached", true, 0u, false, true, 1},
      {"already attached", true, 183u, false, true, 1},
      {"refused", true, 5u, false, false, 1},
      {"refused with another code", true, 1u, false, false, 1},
      {"no server", false, 0u, false, false, 0},
      {"server hangs up", true, std::nullopt, false, false, 1},
      {"already under a debugger", true, 0u, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case, so the endpoint is free again for the next one and stays unserved in the
    // "no server" case.
    std::optional<FakeDumpWatcher> watcher;
    if (c.server) watcher.emplace(kEndpoint);
    if (watcher && c.answer) watcher->AnswerWith(*c.answer);
    if (watcher && !c.answer) watcher->HangUp();
    detail::SetDebuggerProbeForTesting(c.debugger_before ? &DebuggerThere : &NoDebugger);
    EXPECT_EQ(Attach(), c.attached);
    EXPECT_EQ(handler().IsAttached(), c.attached);
    if (watcher) {
      EXPECT_EQ(watcher->Requests().size(), c.attach_requests);
    }
    // Update: sent only while attached; accepted only on 0.
    if (watcher) watcher->AnswerWith(0);
    // The update looks at the mark and not at the debugger probe, so a failed attach is enough to
    // stop it before any call.
    EXPECT_EQ(detail::UpdateResidentDumpWatcher(handler()), c.attached);
    if (watcher) {
      EXPECT_EQ(watcher->Requests().size(), c.attach_requests + (c.attached ? 1 : 0));
    }
    if (c.attached) {
      // The attach takes 183 as success, but the update does not. The pointer needs no check here:
      // the cases that attach have a server.
      watcher->AnswerWith(183);
      EXPECT_FALSE(detail::UpdateResidentDumpWatcher(handler())) << "only 0 is accepted";
    }
    handler().SetAttached(false);
    detail::DetachResidentDumpWatcher(handler());
  }
}

TEST_F(DumpWatcherLinkConcurrency, UpdateFailsWhenTheWatcherIsGone) {
  // Held in an optional so that the watcher can be destroyed in the middle of the test, while
  // binding and mark stay in place.
  std::optional<FakeDumpWatcher> watcher(std::in_place, kEndpoint);
  ASSERT_TRUE(Attach());
  watcher.reset();
  EXPECT_FALSE(detail::UpdateResidentDumpWatcher(handler()));
  EXPECT_TRUE(handler().IsAttached()) << "a failed update changes nothing";
}

TEST_F(DumpWatcherLinkConcurrency, FullDumpSwitchOfAttachAndUpdate) {
  FakeDumpWatcher watcher(kEndpoint);
  // With fraction 0 only a seed that is a multiple of 16 gives attach a full dump; update never.
  // Seeds are random: handlers are made until both kinds have been seen.
  bool seen[2] = {false, false};
  // If seeds are spread evenly, one in 16 is a multiple of 16, so 400 tries miss that kind with a
  // chance of about 6 in 10^12.
  for (int made = 0; made < 400 && !(seen[0] && seen[1]); ++made) {
    CrashGuardModule module;
    detail::CrashHandler& handler = module.Handler();
    const bool multiple_of_16 = static_cast<std::int32_t>(handler.Seed()) % 16 == 0;
    // The bool is the index: slot 1 for multiples of 16, slot 0 for the rest. A kind already seen
    // is skipped, so the body runs at most twice.
    if (seen[multiple_of_16]) continue;
    seen[multiple_of_16] = true;
    SCOPED_TRACE(multiple_of_16 ? "seed a multiple of 16" : "another seed");
    handler.ExchangeFullDumpFraction(0);
    // One watcher serves both rounds and keeps its requests, so the second round has to count from
    // here and not from zero.
    const std::size_t before = watcher.Requests().size();
    ASSERT_TRUE(detail::BindResidentDumpWatcher(kEndpoint) && detail::AttachResidentDumpWatcher(handler));
    handler.SetAttached(true);
    ASSERT_TRUE(detail::UpdateResidentDumpWatcher(handler));
    const auto requests = watcher.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    // The full-dump switch is the last byte of the arguments. A seed of 32 gives 1 and a seed of
    // 33 gives 0; the update leaves the seed out and sends 0 for both.
    EXPECT_EQ(requests[before].back(), multiple_of_16 ? 1 : 0);
    EXPECT_EQ(requests[before + 1].back(), 0);
    handler.SetAttached(false);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

std::atomic<int> g_detach_notices{0};

// Continuing the search passes the notice on to the guard inside the detach, which swallows it.
// The counter is global because the handler is a plain function.
p::LONG CountDetachNotices(p::EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == detail::kDetachNotice) ++g_detach_notices;
  return p::EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(DumpWatcherLinkConcurrency, DetachTellsTheWatcherOnlyWhenItIsThere) {
  FakeDumpWatcher watcher(kEndpoint);
  // Vectored handlers run before frame-based ones, so this one sees the notice before the guard in
  // the detach ends it.
  void* counter = p::AddVectoredExceptionHandler(1, &CountDetachNotices);
  g_detach_notices = 0;
  ASSERT_TRUE(Attach());
  detail::DetachResidentDumpWatcher(handler());
  EXPECT_EQ(g_detach_notices, 0) << "no debugger: nobody to tell";
  EXPECT_TRUE(handler().IsAttached()) << "the mark stays without a debugger";

  // The first detach freed the binding although it kept the mark, so a new bind is needed. The
  // probe changes after this attach, because an attach under a debugger is refused.
  ASSERT_TRUE(Attach());
  detail::SetDebuggerProbeForTesting(&DebuggerThere);
  detail::DetachResidentDumpWatcher(handler());  // the notice is swallowed: we get here
  EXPECT_EQ(g_detach_notices, 1);
  EXPECT_FALSE(handler().IsAttached());
  EXPECT_FALSE(detail::UpdateResidentDumpWatcher(handler())) << "detached";
  // The two requests are the two attaches. The update after the detach stopped at the cleared
  // mark.
  EXPECT_EQ(watcher.Requests().size(), 2u) << "detaching sends no call";
  p::RemoveVectoredExceptionHandler(counter);
}

#if defined(__x86_64__)
// The first 8 bytes of IsDebuggerPresent (after a leading short jump), read byte by byte outside
// the thread sanitizer's checks: code pages have no shadow memory.
__attribute__((no_sanitize("thread"))) std::string IsDebuggerPresentCode() {
  auto* code = reinterpret_cast<const volatile std::uint8_t*>(
      p::GetProcAddress(p::GetModuleHandleW(L"kernel32.dll"), "IsDebuggerPresent"));
  // Follows the short jump as the patch does, so both look at the same bytes. The displacement is
  // signed and counts from the end of the 2-byte jump: EB 06 leads to code + 8.
  if (code[0] == 0xEB) code += 2 + static_cast<std::int8_t>(code[1]);
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(code[i]);
  return std::string(bytes, 8);
}

TEST_F(DumpWatcherLinkConcurrency, AttachingMakesIsDebuggerPresentAnswerZero) {
  const std::string kReturnZero = Bytes({0x31, 0xC0, 0xC3});
  FakeDumpWatcher watcher(kEndpoint);
  const std::string before = IsDebuggerPresentCode();
  // If an earlier patch were still in place, the comparisons below would pass without proving
  // anything.
  ASSERT_NE(before.substr(0, 3), kReturnZero);
  watcher.AnswerWith(5);
  ASSERT_FALSE(Attach());
  EXPECT_EQ(IsDebuggerPresentCode(), before) << "a refusal writes nothing";
  watcher.AnswerWith(0);
  ASSERT_TRUE(Attach());
  const std::string after = IsDebuggerPresentCode();
  EXPECT_EQ(after, kReturnZero + before.substr(3)) << "three bytes replaced, five kept";
  EXPECT_EQ(p::IsDebuggerPresent(), p::FALSE);
  handler().SetAttached(false);
  detail::DetachResidentDumpWatcher(handler());
  EXPECT_EQ(IsDebuggerPresentCode(), after) << "not restored";
}
#endif

// Outside the fixture, so no probe is set and the link asks the platform about the real tracer.
TEST(DumpWatcherDebuggerConcurrency, ProcessUnderADebuggerNeverAttaches) {
  test::tracer debugger;
  if (!debugger.tracing()) GTEST_SKIP() << "this process cannot be traced here";
  FakeDumpWatcher watcher(kEndpoint);
  CrashGuardModule module;
  // The bind has to succeed, so that the false below comes from the debugger check and not from a
  // missing binding.
  ASSERT_TRUE(detail::BindResidentDumpWatcher(kEndpoint));
  EXPECT_FALSE(detail::AttachResidentDumpWatcher(module.Handler()));
  EXPECT_TRUE(watcher.Requests().empty());
  EXPECT_EQ(p::IsDebuggerPresent(), p::TRUE) << "keeps its own behaviour";
  // A detach with the debugger there tells it and clears the mark.
  module.Handler().SetAttached(true);
  detail::DetachResidentDumpWatcher(module.Handler());
  EXPECT_FALSE(module.Handler().IsAttached());
}

// No watcher runs here: binding needs just a well-formed endpoint, and a missing server shows at
// the first call. The failed binds return before the exchange, so the first binding stays in
// place.
TEST(DumpWatcherLink, EndpointBindsOnlyAsALocalName) {
  EXPECT_TRUE(detail::BindResidentDumpWatcher(kEndpoint));
  EXPECT_FALSE(detail::BindResidentDumpWatcher(L"[a/b]")) << "not a file name";
  EXPECT_FALSE(detail::BindResidentDumpWatcher(L""));
}

// The install attaches through the link when the watcher serves its endpoint, and keeps its
// own filter when nobody does.
class DumpWatcherInstallConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { testing::ClearInstallState(); }
  void TearDown() override { testing::ClearInstallState(); }
  // Creates the folder on first use; later calls find it and return the same path, so the result
  // can be compared with what the watcher received.
  static std::wstring Dumps() {
    std::filesystem::create_directories(test::sandbox_path("dumps"));
    return root::to_wide(test::sandbox_path("dumps"));
  }
  testing::CodeRestorer is_debugger_present_{"IsDebuggerPresent"};
  log::test::log_capture log_;
};

constexpr std::uint32_t kFilterVectoredAndWatcher = UnhandledFilter | AttachDumpWatcher | VectoredHandler;

TEST_F(DumpWatcherInstallConcurrency, InstallAttachesAndDropsItsFilter) {
  const std::wstring endpoint = detail::DumpWatcherEndpoint(product::get_product_info().brand_name);
  FakeDumpWatcher watcher(endpoint);
  CrashGuardModule module;
  EXPECT_EQ(module.Install(Dumps(), L"", kFilterVectoredAndWatcher, 3), install_result::Installed)
      << "attached: 0 even without a dumper file";
  EXPECT_TRUE(log_.contains("info", "CrashGuard initialized successfully, external debugger attached"));
  EXPECT_TRUE(module.Handler().IsAttached());
  EXPECT_FALSE(module.Handler().Hooks().FilterInstalled());
  EXPECT_TRUE(module.Handler().Hooks().VectoredHandlerAdded());
  const auto requests = watcher.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, 28), Header(0, requests[0].size() - 28));
  // Skips the 28-byte header and the 4-byte unit count, and drops the 4 switches at the end, 36
  // bytes in all. For "/d" the request has 40 bytes, which leaves the 4 bytes of its two units.
  EXPECT_EQ(requests[0].substr(32, requests[0].size() - 36), root::to_utf16le(Dumps())) << "the dump folder";

  EXPECT_TRUE(module.SetDumpDirectory(Dumps())) << "the watcher accepts the change";
  // The attach from the install plus the update that the folder change sent.
  EXPECT_EQ(watcher.Requests().size(), 2u);
  EXPECT_TRUE(module.Uninstall());
  module.Handler().SetAttached(false);  // no debugger here: the removal keeps the mark
}

TEST_F(DumpWatcherInstallConcurrency, WithoutAWatcherTheInstallKeepsItsOwnHooks) {
  CrashGuardModule module;
  // The same flags as in the attached case, but the endpoint is not served: the attach fails, the
  // install still succeeds with its own dumping, and the filter stays installed.
  EXPECT_EQ(module.Install(Dumps(), L"", kFilterVectoredAndWatcher, 3), install_result::InternalDumpingOnly);
  EXPECT_FALSE(module.Handler().IsAttached());
  EXPECT_TRUE(module.Handler().Hooks().FilterInstalled());
  EXPECT_FALSE(module.SetDumpDirectory(Dumps())) << "no watcher attached";
  EXPECT_TRUE(module.Uninstall());
}

TEST_F(DumpWatcherInstallConcurrency, WatcherIsNotAskedWithoutTheFilterFlag) {
  const std::wstring endpoint = detail::DumpWatcherEndpoint(product::get_product_info().brand_name);
  FakeDumpWatcher watcher(endpoint);
  CrashGuardModule module;
  EXPECT_EQ(module.Install(Dumps(), L"", AttachDumpWatcher | VectoredHandler, 3), install_result::InternalDumpingOnly);
  // The watcher is up and its flag is set, so an empty list shows that the install did not try,
  // rather than that a call failed.
  EXPECT_TRUE(watcher.Requests().empty());
  EXPECT_TRUE(module.Uninstall());
}

}  // namespace
}  // namespace qel::crashguard
