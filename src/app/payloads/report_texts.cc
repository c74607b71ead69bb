/*
 * Collects facts about files, processes and services and turns them into the in-memory texts of a
 * report. AppendReportTexts drives the work: listings become records, the Format functions write
 * one line per record through TextBuilder, and the result is wrapped as a payload string. Failures
 * are handled at different depths: a digest or link that cannot be read costs one field,
 * unreadable times cost one line, and a folder that cannot be listed costs its records. What still
 * escapes ends the run in AppendReportTexts.
 */
#include "app/payloads/report_texts.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "app/globals.h"
#include "log/log_client.h"
#include "platform/fileapi.h"
#include "platform/sysinfoapi.h"
#include "product/brands.h"
#include "root/environment.h"
#include "root/exceptions.h"
#include "root/hashes/sha256.h"
#include "root/legacy/legacy_runtime.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "5B1C7E20")
namespace p = qel::platform;

constexpr std::uint32_t report_kind = 3;
// Both values are sums of service type bits: 11 = 1 + 2 + 8 and 48 = 16 + 32. They share no bit,
// so the two lists ask for separate types.
constexpr std::uint32_t driver_types = 11;
constexpr std::uint32_t service_types = 48;
// In 100-ns ticks: 11,644,473,600 seconds times 10,000,000.
constexpr std::uint64_t epoch_1601_to_1970 = 116'444'736'000'000'000;
constexpr p::DWORD reparse_point_attribute = 0x400;
constexpr std::uint32_t tag_symlink = 0xA000000C;
constexpr std::uint32_t tag_mount_point = 0xA0000003;
// Counts the terminating null, so the longest usable path has 259 characters.
constexpr std::size_t max_path = 260;

// The SHA-256 code may use the processor's extensions once the root runtime has looked at them.
void start_runtime_once() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished. If the initialisation throws,
  // the flag stays unset and the next call tries again.
  std::call_once(once, [] { root::init_runtime(true); });
}

std::vector<std::uint8_t> file_digest(const std::wstring& path) {
  // Sharing read, write and delete lets the open succeed while another process has the file open
  // for writing or deletion.
  files::handle_holder file(p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                           p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                           p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return {};
  start_runtime_once();
  // The hash is written through a raw pointer, so the vector needs its full 32 bytes beforehand.
  // On an error the buffer is dropped, and no partial digest gets into a record.
  std::vector<std::uint8_t> digest(32);
  try {
    root::sha256 hasher;
    root::hash_file(hasher, file.get(), digest.data());
  } catch (const exceptions::error&) {
    return {};
  }
  return digest;
}

std::wstring link_target(const std::wstring& path) {
  try {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of what it leads to, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. SYNCHRONIZE asks for no right to
    // read the data.
    files::handle_holder file(p::CreateFileW(path.c_str(), p::SYNCHRONIZE, p::FILE_SHARE_READ, nullptr,
                                             p::OPEN_EXISTING,
                                             p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Open and attribute failures leave the target empty, as every error of this step does.
    if (!file.valid()) return {};
    p::BY_HANDLE_FILE_INFORMATION information{};
    if (!p::GetFileInformationByHandle(file.get(), &information)) return {};
    // Ordinary files leave here, before any reparse data is requested.
    if ((information.dwFileAttributes & reparse_point_attribute) == 0) return {};
    const auto data = files::get_reparse_data(file.get());
    std::uint32_t tag = 0;
    // A reparse buffer begins with its 32-bit tag; memcpy reads it without relying on the buffer's
    // type or alignment.
    std::memcpy(&tag, data.get(), sizeof tag);
    if (tag != tag_symlink && tag != tag_mount_point) return {};
    return files::get_reparse_target(path);
  } catch (const exceptions::error&) {
    return {};
  }
}

// The stream a text is written into: the byte-order mark first, lines joined by CRLF.
class TextBuilder {
 public:
  TextBuilder() { text_ = "\xEF\xBB\xBF"; }
  void Line(const std::string& line) {
    // The separator goes in front of each line but the first, so none follows the last. A flag is
    // needed because the text already holds the byte-order mark and is not empty at the start.
    if (!first_) text_ += "\r\n";
    first_ = false;
    text_ += line;
  }
  // Moves the text out, so the builder is finished after this call.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  bool first_ = true;
};

std::unique_ptr<std::istream> owned_stream(std::string text) {
  return std::make_unique<std::istringstream>(std::move(text), std::ios::in | std::ios::binary);
}

std::string read_all(std::istream& stream) {
  std::ostringstream out;
  // Inserting an empty buffer sets the fail bit of `out`, but str() still returns the empty
  // string.
  out << stream.rdbuf();
  return out.str();
}

void add_text(std::vector<FileInfo>& files, const wchar_t* name, std::unique_ptr<std::istream> text) {
  // The content lives in memory, so there is no file to delete after submission.
  files.push_back(FileInfo{std::make_shared<PayloadString>(report_kind, name, std::move(text)), L"", false});
}

// The driver folder: the system folder's "Drivers", or empty when it cannot be had within
// MAX_PATH.
std::wstring driver_folder() {
  wchar_t buffer[max_path] = {};
  const p::UINT length = p::GetSystemDirectoryW(buffer, max_path);
  // The call returns 0 on failure and the needed size when the buffer is too small, so in both
  // cases the buffer holds no usable path.
  if (length == 0 || length >= max_path) return {};
  std::wstring folder(buffer, length);
  folder += L"\\Drivers";
  // "\Drivers" adds 8 characters: a system folder of 251 gives 259 and passes, one of 252 gives
  // 260 and is refused.
  if (folder.size() >= max_path) return {};
  return folder;
}

std::vector<DetailedFileInfo> program_files() {
  const Globals& globals = Globals::Instance();
  // `hash` is passed as the recursion flag; digests are made either way because `detailed` is
  // true.
  auto records = ListFiles(globals.programpath, globals.hash, L"*", true);
  const std::wstring drivers = driver_folder();
  if (!drivers.empty()) {
    for (const wchar_t* mask : {L"qel*.sys", L"wek*.sys"}) {
      auto more = ListFiles(drivers, globals.hash, mask, true);
      records.insert(records.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return records;
}

std::unique_ptr<std::istream> log_files() {
  std::string text;
  // Each folder is formatted as a complete text and appended directly, so every part starts with
  // its own byte-order mark and no line break is put between parts. With no folders the result has
  // zero bytes.
  for (const std::wstring& folder : Globals::Instance().path)
    text += read_all(*FormatFileList(ListFiles(folder, true, L"*", false)));
  return owned_stream(std::move(text));
}

std::vector<systools::ProcessEntry> processes() {
  try {
    return systools::get_process_list(L"");
  } catch (const exceptions::error&) {
    // With an empty list the process text is just the byte-order mark, and the service list is
    // still produced after it.
    return {};
  }
}

}  // namespace

DetailedFileInfo::DetailedFileInfo(const files::FileEntry& entry)
    : path(entry.path),
      size(entry.size),
      attributes(entry.attributes),
      version(entry.version),
      platform(entry.platform) {}

std::vector<DetailedFileInfo> ListFiles(const std::wstring& folder, bool recursive, const std::wstring& mask,
                                        bool detailed) {
  try {
    if (detailed) return ListFilesWithDigests(folder, mask, recursive);
    std::vector<DetailedFileInfo> records;
    // An error partway through drops the records gathered so far, as the catch returns a new empty
    // vector.
    for (const auto& entry : files::enum_directory_detailed(folder, mask, recursive)) records.emplace_back(entry);
    return records;
  } catch (const exceptions::error&) {
    return {};
  }
}

std::vector<DetailedFileInfo> ListFilesWithDigests(const std::wstring& folder, const std::wstring& mask,
                                                   bool recursive) {
  std::vector<DetailedFileInfo> records;
  // An error of the enumeration itself is not caught here and reaches the caller; ListFiles is the
  // variant that absorbs it.
  for (const auto& entry : files::enum_directory_detailed(folder, mask, recursive)) {
    DetailedFileInfo record(entry);
    record.digest = file_digest(record.path);
    record.linkTarget = link_target(record.path);
    records.push_back(std::move(record));
  }
  return records;
}

namespace detail {

std::string format_file_line(const DetailedFileInfo& record, std::uint64_t creation_seconds,
                             std::uint64_t last_write_seconds) {
  const auto& v = record.version;
  std::string version;
  if (v.major != 0 || v.minor != 0 || v.build != 0 || v.revision != 0)
    version = fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.revision);
  std::string platform;
  // The suffix is compared in exact case, so "X.DLL" gets no platform and its number is never
  // looked up.
  if (product::ends_with(record.path, L".dll") || product::ends_with(record.path, L".exe"))
    platform = root::to_narrow(environment::platform_name(static_cast<environment::platform>(record.platform)));
  std::string digest;
  // Two digits per byte keep leading zeros: {0xab, 0x01} gives "ab01".
  for (const std::uint8_t byte : record.digest) digest += fmt::format("{:02x}", byte);
  std::string line =
      fmt::format("{};{};{};{};{};{};{};{}", root::to_narrow(record.path), record.size, version, platform, digest,
                  root::to_narrow(record.linkTarget), creation_seconds, last_write_seconds);
  while (!line.empty() && line.back() == ';') line.pop_back();
  return line;
}

}  // namespace detail

std::unique_ptr<std::istream> FormatFileList(const std::vector<DetailedFileInfo>& records) {
  TextBuilder text;
  for (const auto& record : records) {
    std::uint64_t created = 0, written = 0;
    try {
      created = files::get_creation_time(record.path);
      // Turns 100-ns ticks since 1601 into seconds since 1970: 116,444,736,010,000,000 ticks leave
      // 10,000,000 after the subtraction, which is 1 second. The creation time is already in
      // seconds and needs no conversion.
      written = (files::get_last_write_time(record.path) - epoch_1601_to_1970) / 10'000'000;
    } catch (const exceptions::error& e) {
      log::Stream(log::level::warning, QEL_SITE)
          << "Left out of the report, its times cannot be read: " << record.path << ": " << e.what();
      continue;
    }
    text.Line(detail::format_file_line(record, created, written));
  }
  return owned_stream(text.Take());
}

std::unique_ptr<std::istream> FormatProcessList(const std::vector<systools::ProcessEntry>& processes) {
  TextBuilder text;
  for (const auto& process : processes)
    if (!process.image_path.empty()) text.Line(root::to_narrow(process.image_path));
  return owned_stream(text.Take());
}

std::unique_ptr<std::istream> FormatServiceList(const std::vector<systools::ServiceManager::ServiceEntry>& services) {
  TextBuilder text;
  for (const auto& service : services)
    text.Line(fmt::format("{}: {}", root::to_narrow(service.service_name),
                          static_cast<std::uint32_t>(service.status.dwCurrentState)));
  return owned_stream(text.Take());
}

void AppendReportTexts(std::vector<FileInfo>& files) {
  try {
    // The text is built before add_text runs, so a step that throws adds no half-made entry. The
    // order of these calls is the order of the entries in `files`.
    add_text(files, L"DriverList",
             FormatServiceList(systools::ServiceManager::EnumerateServicesDetailed(driver_types)));
    add_text(files, L"ProgramFiles", FormatFileList(program_files()));
    add_text(files, L"LogFiles", log_files());
    add_text(files, L"ProcessList", FormatProcessList(processes()));
    add_text(files, L"ServiceList",
             FormatServiceList(systools::ServiceManager::EnumerateServicesDetailed(service_types)));
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e,
                      "Failed to generate all reports");
  }
}

}  // namespace qel::bugreport
