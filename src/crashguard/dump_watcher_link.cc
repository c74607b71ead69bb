#include "crashguard/dump_watcher_link.h"

#include <atomic>

#include "crashguard/code_patch.h"
#include "crashguard/crash_handler.h"
#include "platform/debugapi.h"
#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/memoryapi.h"
#include "platform/processthreadsapi.h"
#include "root/text.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

constexpr std::size_t kPatchedBytes = 8;

// The binding made by the install; the layer checks a handle before it uses it, so a call that
// races with the removal's free fails as an RPC failure instead of touching freed memory.
std::atomic<p::RPC_BINDING_HANDLE> g_binding{nullptr};
std::atomic<bool (*)()> g_debugger_probe{nullptr};

bool DebuggerAttached() {
  if (bool (*probe)() = g_debugger_probe.load()) return probe();
  // Not IsDebuggerPresent: once the watcher is attached that one answers 0 by design.
  p::BOOL present = p::FALSE;
  return p::CheckRemoteDebuggerPresent(p::GetCurrentProcess(), &present) && present;
}

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// One call of the watcher's procedure; false on any RPC failure or a status not accepted.
bool CallWatcher(p::ULONG procedure, const std::string& arguments, std::uint32_t& status) {
  p::ULONG result = 0;
  if (p::RpcCallLocalProcedure(g_binding.load(), kDumpWatcherInterface, procedure, arguments.data(), arguments.size(),
                               &result) != p::RPC_S_OK)
    return false;
  status = result;
  return true;
}

// The attached watcher is a debugger of this process; IsDebuggerPresent is made to answer 0 so
// that the process behaves as it does without one. The bytes are x86-64 code ("xor eax, eax;
// ret"); on another processor nothing is written. Not restored at detach. Code pages have no
// shadow memory of the thread sanitizer: its checks must stay out of this function.
__attribute__((no_sanitize("thread"))) void SilenceIsDebuggerPresent() {
#if defined(__x86_64__)
  auto* code =
      reinterpret_cast<std::uint8_t*>(p::GetProcAddress(p::GetModuleHandleW(L"kernel32.dll"), "IsDebuggerPresent"));
  if (code == nullptr) return;
  if (code[0] == 0xEB) code += 2 + static_cast<std::int8_t>(code[1]);  // a short jump: patch its target
  static constexpr std::uint8_t kReturnZero[] = {0x31, 0xC0, 0xC3};
  PatchCode(code, kPatchedBytes, kReturnZero, sizeof kReturnZero, p::PAGE_EXECUTE_WRITECOPY, nullptr);
#endif
}

}  // namespace

std::wstring DumpWatcherEndpoint(const std::wstring& brand_word) { return L"[" + brand_word + L"ZeRudier" + L"64]"; }

std::string EncodeDumpWatcherArguments(const std::wstring& dump_folder, bool first_chance, bool full_dump) {
  const std::string units = root::to_utf16le(dump_folder);
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(units.size() / 2));
  out += units;
  out.push_back(first_chance ? 1 : 0);
  out.push_back(1);
  out.push_back(1);
  out.push_back(full_dump ? 1 : 0);
  return out;
}

bool BindResidentDumpWatcher(const std::wstring& endpoint) {
  std::wstring protseq = L"ncalrpc";
  std::wstring endpoint_text = endpoint;
  p::RPC_WSTR string_binding = nullptr;
  if (p::RpcStringBindingComposeW(nullptr, protseq.data(), nullptr, endpoint_text.data(), nullptr, &string_binding) !=
      p::RPC_S_OK)
    return false;
  p::RPC_BINDING_HANDLE binding = nullptr;
  const p::RPC_STATUS status = p::RpcBindingFromStringBindingW(string_binding, &binding);
  p::RpcStringFreeW(&string_binding);
  if (status != p::RPC_S_OK) return false;
  if (p::RPC_BINDING_HANDLE previous = g_binding.exchange(binding)) p::RpcBindingFree(&previous);
  return true;
}

bool AttachResidentDumpWatcher(CrashHandler& handler) {
  if (DebuggerAttached()) return false;
  const bool full_dump = handler.WantsFullMemory(0) || static_cast<std::int32_t>(handler.Seed()) % 16 == 0;
  std::uint32_t status = 0;
  if (!CallWatcher(kAttachProcedure,
                   EncodeDumpWatcherArguments(handler.DumpFolder(), handler.DumpFirstChance(), full_dump), status))
    return false;
  if (status != 0 && status != kAlreadyAttached) return false;
  SilenceIsDebuggerPresent();
  return true;
}

bool UpdateResidentDumpWatcher(CrashHandler& handler) {
  if (!handler.IsAttached()) return false;
  std::uint32_t status = 0;
  return CallWatcher(
             kUpdateProcedure,
             EncodeDumpWatcherArguments(handler.DumpFolder(), handler.DumpFirstChance(), handler.WantsFullMemory(0)),
             status) &&
         status == 0;
}

void DetachResidentDumpWatcher(CrashHandler& handler) {
  if (handler.IsAttached() && DebuggerAttached()) {
    // The watcher, as the process's debugger, sees the notice before any handler; the guard
    // swallows it afterwards.
    p::seh_try([] { p::RaiseException(kDetachNotice, 0, 0, nullptr); },
               [](p::EXCEPTION_POINTERS*) { return p::EXCEPTION_EXECUTE_HANDLER; });
    handler.SetAttached(false);
  }
  if (p::RPC_BINDING_HANDLE binding = g_binding.exchange(nullptr)) p::RpcBindingFree(&binding);
}

void SetDebuggerProbeForTesting(bool (*probe)()) { g_debugger_probe.store(probe); }

}  // namespace qel::crashguard::detail
