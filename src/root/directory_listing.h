// Folder listings, flat or recursive, as paths or as detailed entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "root/files.h"

namespace qel::files {

struct FileEntry {
  std::wstring path;            // listed folder joined with the found name
  std::int64_t size = -1;       // -1 when it could not be read
  std::uint32_t attributes = 0; // of the directory search entry
  FileVersion version;          // only for names ending in ".dll", ".exe", ".sys"
  std::uint32_t platform = 0;   // qel::environment::platform of such an image, 0 otherwise
};

// Full paths of the entries matching `mask` (';' lists only when recursive). Files only, or
// folders too. A recursive listing does not descend into links to folders (they are entries).
// Listing errors end the listing quietly with what was found so far.
std::vector<std::wstring> enum_directory(const std::wstring& folder, const std::wstring& mask, bool recursive,
                                         bool files_only);

// The files (never folders) matching `mask`, with their facts; an empty folder text gives an
// empty result. Listing errors reach the caller ("Unable to enumerate directory '{}'!").
std::vector<FileEntry> enum_directory_detailed(std::wstring folder, const std::wstring& mask, bool recursive);

}  // namespace qel::files
