/*
 * Builds the name of a dump file from its writer, its flags and the time, and joins it to a folder
 * unless the result is too long.
 */
#include "crashguard/dump_file_name.h"

#include "crashguard/crash_guard_types.h"
#include "kalvik/paths.h"

namespace qel::crashguard::detail {

std::wstring DumpFileName(DumpWriterKind kind, std::uint32_t flags, platform::FILETIME now) {
  // The halves are joined without padding or separator: high 31 and low 5 give "unp315", then the
  // writer's suffix.
  std::wstring name = L"unp" + std::to_wstring(now.dwHighDateTime) + std::to_wstring(now.dwLowDateTime);
  switch (kind) {
    case DumpWriterKind::InProcess:
      return name + ((flags & Manual) ? L"i-manual.mdmp" : L"i-unhandled.mdmp");
    case DumpWriterKind::External:
      return name + ((flags & Manual) ? L"x-manual.mdmp" : L"x-unhandled.mdmp");
    case DumpWriterKind::Kernel:
      return name + L"x-kernel-manual.dmp";
  }
  return name;
}

std::optional<std::wstring> DumpPathIn(const std::wstring& folder, const std::wstring& name) {
  std::wstring path = kalvik::JoinPath(folder, name.c_str());
  if (path.size() > kMaxDumpPath) return std::nullopt;
  return path;
}

}  // namespace qel::crashguard::detail
