// Processor context records from Linux's ucontext_t.
#include <ucontext.h>

#include <cstring>

#include "platform/errhandlingapi.h"
#include "platform/seh/exception_dispatch.h"

namespace qel::platform {
namespace detail {

// Translates a ucontext_t, passed as void*, into a CONTEXT. ContextFlags names the register groups
// that were filled, so a reader must check it before using a field: x86-64 gives control, integer
// and segment registers, aarch64 just the stack pointer and program counter.
void context_from_ucontext(const void* ucontext, CONTEXT& context) {
  const auto& uc = *static_cast<const ucontext_t*>(ucontext);
  // Cleared first, so registers that the branches below leave out read as zero, not as the
  // caller's old contents.
  context = CONTEXT{};
#if defined(__x86_64__)
  const greg_t* r = uc.uc_mcontext.gregs;
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  context.Rax = static_cast<DWORD64>(r[REG_RAX]);
  context.Rcx = static_cast<DWORD64>(r[REG_RCX]);
  context.Rdx = static_cast<DWORD64>(r[REG_RDX]);
  context.Rbx = static_cast<DWORD64>(r[REG_RBX]);
  context.Rsp = static_cast<DWORD64>(r[REG_RSP]);
  context.Rbp = static_cast<DWORD64>(r[REG_RBP]);
  context.Rsi = static_cast<DWORD64>(r[REG_RSI]);
  context.Rdi = static_cast<DWORD64>(r[REG_RDI]);
  context.R8 = static_cast<DWORD64>(r[REG_R8]);
  context.R9 = static_cast<DWORD64>(r[REG_R9]);
  context.R10 = static_cast<DWORD64>(r[REG_R10]);
  context.R11 = static_cast<DWORD64>(r[REG_R11]);
  context.R12 = static_cast<DWORD64>(r[REG_R12]);
  context.R13 = static_cast<DWORD64>(r[REG_R13]);
  context.R14 = static_cast<DWORD64>(r[REG_R14]);
  context.R15 = static_cast<DWORD64>(r[REG_R15]);
  context.Rip = static_cast<DWORD64>(r[REG_RIP]);
  context.EFlags = static_cast<DWORD>(r[REG_EFL]);
  // REG_CSGSFS packs cs, gs, fs and ss in 16-bit fields.
  const auto segments = static_cast<std::uint64_t>(r[REG_CSGSFS]);
  // For example, 0x002B000000000033 gives SegCs 0x33, SegGs 0, SegFs 0 and SegSs 0x2B.
  context.SegCs = static_cast<WORD>(segments & 0xFFFF);
  context.SegGs = static_cast<WORD>((segments >> 16) & 0xFFFF);
  context.SegFs = static_cast<WORD>((segments >> 32) & 0xFFFF);
  context.SegSs = static_cast<WORD>((segments >> 48) & 0xFFFF);
  // Without saved floating-point state, FltSave and MxCsr stay zero and CONTEXT_FLOATING_POINT
  // stays clear. The state is copied as a raw image, so both layouts must have the same size.
  if (uc.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof(context.FltSave));
    std::memcpy(&context.FltSave, uc.uc_mcontext.fpregs, sizeof(context.FltSave));
    context.MxCsr = context.FltSave.MxCsr;
    context.ContextFlags |= CONTEXT_FLOATING_POINT;
  }
#elif defined(__aarch64__)
  // The record has x86-64 field names, so sp travels in Rsp and pc in Rip.
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rsp = uc.uc_mcontext.sp;
  context.Rip = uc.uc_mcontext.pc;
#endif
}

}  // namespace detail

// A null record is ignored. If getcontext fails, the record is all zero, and its ContextFlags of 0
// marks no group as valid.
void RtlCaptureContext(CONTEXT* context) {
  if (context == nullptr) return;
  ucontext_t uc;
  if (::getcontext(&uc) != 0) {
    *context = CONTEXT{};
    return;
  }
  detail::context_from_ucontext(&uc, *context);
}

}  // namespace qel::platform
