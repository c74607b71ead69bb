// The dump finder: lists the user-mode dumps of the dump folder and the kernel dumps the system
// keeps where its CrashControl settings say, and deletes a reported dump with its ".status"
// companion. It reads the file system and the registry only, never a dump's content; it lists
// regular files only and never follows a link (the dump folder is writable by ordinary users
// and the program runs as root).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::crashguard {

enum DumpKind : std::uint32_t {
  UserDump = 1,
  KernelMiniDump = 2,
  KernelFullDump = 4,
};

struct DumpEntry {
  std::wstring path;
  DumpKind kind = UserDump;
  // Last-write time in 100-ns units since 1970, whole seconds; 0 for a file dated before 1970.
  std::int64_t time = 0;
};

// The dump description record of the application's dump payloads.
struct DumpInfo {
  std::uint32_t kind = 0;
  std::int64_t time = 0;  // 100-ns units since 1970
  std::wstring text;
};

struct DumpFinderConfig {
  std::wstring folder;  // empty: the product's log folder
  std::wstring prefix = L"qel";
};

inline constexpr std::uint32_t kNoDumpFolder = 0x10009;
inline constexpr std::uint32_t kDumpFolderMissing = 0x10007;

class DumpFinder {
 public:
  // Throws CrashGuardException kNoDumpFolder when no absolute folder can be derived and
  // kDumpFolderMissing when the folder is not an existing directory.
  explicit DumpFinder(DumpFinderConfig config);
  // The form the application calls: the folder and the framework's short prefix.
  DumpFinder(const std::wstring& folder, const std::wstring& prefix) : DumpFinder(DumpFinderConfig{folder, prefix}) {}

  // Kind 1 entries for each mask in turn (empty: "unp*.mdmp;*.dmp"); a file matching two masks
  // is listed twice.
  std::vector<DumpEntry> GetUserDumps(std::wstring_view masks, bool recursive) const;
  // The CrashControl "DumpFile" (kind 4, once per mask that matches it), then the files of
  // "MinidumpDir" matching the masks (kind 2); empty masks: "*.dmp".
  std::vector<DumpEntry> GetKernelDumps(std::wstring_view masks) const;
  // Deletes the dump and an existing "<path>.status"; true when neither deletion failed. A dump
  // that a process holds open for writing is not deleted (logged as the sharing violation 32).
  bool DeleteDump(DumpEntry entry) const;
  // The application's name for DeleteDump.
  bool Delete(const DumpEntry& entry) const { return DeleteDump(entry); }

  const std::wstring& Folder() const { return folder_; }
  const std::wstring& Prefix() const { return prefix_; }

 private:
  std::wstring folder_;
  std::wstring prefix_;  // kept for the application; no operation reads it
};

// The string value `name` of HKEY_LOCAL_MACHINE "System\CurrentControlSet\Control\CrashControl"
// (expandable values expanded). qel::exceptions::error with the registry's code and "QueryValue
// failed in GetDumpRegistrySetting", or 111 "Path exceeds MAX_PATH" from 260 characters on.
std::wstring GetDumpRegistrySetting(const std::wstring& name);

}  // namespace qel::crashguard
