/*
 * Hands the code to the base error as a signed value and keeps the unsigned original in code_ for
 * Code().
 */
#include "crashguard/crash_guard_exception.h"

namespace qel::crashguard {

CrashGuardException::CrashGuardException(const wchar_t* message, std::uint32_t code)
    : exceptions::error(static_cast<std::int32_t>(code), message), code_(code) {}

CrashGuardException::~CrashGuardException() = default;

const char* CrashGuardException::what() const noexcept { return exceptions::error::what(); }

}  // namespace qel::crashguard
