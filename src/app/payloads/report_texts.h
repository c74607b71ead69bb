// The generated texts of a "report" log collection (drivers, program files, log files, processes,
// services) and the folder listing the log collection uses. Every text is UTF-8 with a byte-order
// mark, lines joined by CRLF and none after the last.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "app/payload.h"
#include "root/directory_listing.h"
#include "root/systools.h"

namespace qel::bugreport {

// One listed file.
struct DetailedFileInfo {
  std::wstring path;
  std::int64_t size = -1;  // -1 when it could not be read
  std::uint32_t attributes = 0;
  files::FileVersion version;        // all 0 when none was read
  std::uint32_t platform = 0;        // image platform, 0 when none was read
  std::vector<std::uint8_t> digest;  // SHA-256 (32 bytes) or empty
  std::wstring linkTarget;           // the target of a symbolic link, or empty

  DetailedFileInfo() = default;
  explicit DetailedFileInfo(const files::FileEntry& entry);
};

// Plain (`detailed` false): the entries of enum_directory_detailed (folder, mask, recursive =
// `recursive`). Detailed: ListFilesWithDigests. A qel::exceptions::error of either gives an
// empty vector.
std::vector<DetailedFileInfo> ListFiles(const std::wstring& folder, bool recursive, const std::wstring& mask,
                                        bool detailed);
// The listing with the SHA-256 of every file that opens for reading and the link target of
// every symbolic link (a link's digest is that of the file it leads to). Errors of one file's
// digest or link leave that field empty.
std::vector<DetailedFileInfo> ListFilesWithDigests(const std::wstring& folder, const std::wstring& mask,
                                                   bool recursive);

// "path;size;version;platform;digest;link;creation;last write" per record, trailing ';' removed;
// the times are read from the file system now. A record whose times cannot be read (the file
// vanished after listing) gives no line and a warning in the log, so that one vanished file does
// not cost the rest of the report. A ".dll"/".exe" record whose platform has no name throws
// error "Unable to translate platform name ({})!".
std::unique_ptr<std::istream> FormatFileList(const std::vector<DetailedFileInfo>& records);
// The image path of each process; an empty image path gives no line.
std::unique_ptr<std::istream> FormatProcessList(const std::vector<systools::ProcessEntry>& processes);
// "name: state" per service.
std::unique_ptr<std::istream> FormatServiceList(const std::vector<systools::ServiceManager::ServiceEntry>& services);

// Appends the five texts ("DriverList", "ProgramFiles", "LogFiles", "ProcessList",
// "ServiceList") to `files` as in-memory contents of kind 3; never throws. A step that fails is
// logged as "Failed to generate all reports" and the steps after it are skipped.
void AppendReportTexts(std::vector<FileInfo>& files);

namespace detail {
// One file line (without CRLF); the times as given.
std::string format_file_line(const DetailedFileInfo& record, std::uint64_t creation_seconds,
                             std::uint64_t last_write_seconds);
}  // namespace detail

}  // namespace qel::bugreport
