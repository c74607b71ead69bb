// Names and places of the dump files the crash guard writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windef.h"

namespace qel::crashguard::detail {

// Which writer a dump file name is for.
enum class DumpWriterKind { InProcess, External, Kernel };

// The external dumper's file name.
inline constexpr const wchar_t* kDumperName = L"zeRudi.exe";

// The longest dump path: the 260-character buffer of the writers, terminator included.
inline constexpr std::size_t kMaxDumpPath = 259;

// "unp<high><low>i-manual.mdmp", "...x-unhandled.mdmp", "...x-kernel-manual.dmp": the two
// numbers are the 32-bit halves of the system time as a file time, in decimal.
std::wstring DumpFileName(DumpWriterKind kind, std::uint32_t flags, platform::FILETIME now);

// The folder joined with the name; nothing when the result does not fit the writers' buffer
// (a cut path would name another file).
std::optional<std::wstring> DumpPathIn(const std::wstring& folder, const std::wstring& name);

}  // namespace qel::crashguard::detail
