#include "app/payloads/custody_payload.h"

#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>

#include "Queue.pb.h"
#include "app/globals.h"
#include "log/log_client.h"
#include "platform/file_trust.h"
#include "platform/fileapi.h"
#include "root/directory_listing.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {
namespace p = qel::platform;

#define QEL_SITE QEL_LOG_SITE("bug_report", "8BAD3D96")

constexpr std::int64_t kDefaultLifetime = 216'000'000'000;  // 6 hours
constexpr std::int64_t kRetryMinutes = 30;
constexpr p::DWORD kNotRegular =
    p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DEVICE;

files::handle_holder open_for_reading(const std::wstring& path, p::DWORD flags) {
  return files::handle_holder(p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                             p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                             p::OPEN_EXISTING, flags, nullptr));
}

std::optional<p::DWORD> attributes_of(const files::handle_holder& file) {
  p::BY_HANDLE_FILE_INFORMATION information{};
  if (!file.valid() || !p::GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
  return information.dwFileAttributes;
}

bool trusted(const files::handle_holder& file) {
  p::BOOL result = p::FALSE;
  return file.valid() && p::QueryHandleTrust(file.get(), &result) && result;
}

// A payload folder that others could write could hold requests that others made.
bool trusted_folder(const std::wstring& folder) {
  const files::handle_holder handle = open_for_reading(folder, p::FILE_FLAG_BACKUP_SEMANTICS);
  const std::optional<p::DWORD> attributes = attributes_of(handle);
  return attributes && (*attributes & p::FILE_ATTRIBUTE_DIRECTORY) && trusted(handle);
}

enum class RequestRead { Read, Unreadable, Untrusted };

// The request's bytes, read through one handle that was checked to be a trusted regular file.
RequestRead read_request(const std::wstring& path, std::string& bytes) {
  const files::handle_holder file = open_for_reading(path, p::FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return RequestRead::Unreadable;
  const std::optional<p::DWORD> attributes = attributes_of(file);
  if (!attributes) return RequestRead::Unreadable;
  if ((*attributes & kNotRegular) != 0 || !trusted(file)) return RequestRead::Untrusted;
  char buffer[65536];
  for (;;) {
    p::DWORD got = 0;
    if (!p::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return RequestRead::Unreadable;
    if (got == 0) return RequestRead::Read;
    bytes.append(buffer, got);
  }
}

// Whether the queued file is a regular file, decided on an open handle: a folder, a link, a
// FIFO or a device is no file to upload.
bool names_regular_file(const std::wstring& path) {
  const files::handle_holder file = open_for_reading(path, p::FILE_FLAG_OPEN_REPARSE_POINT);
  const std::optional<p::DWORD> attributes = attributes_of(file);
  return attributes && (*attributes & kNotRegular) == 0;
}

std::string local_time_text(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  const std::tm* local = std::localtime(&time);  // the main thread's only use
  if (local == nullptr) return std::to_string(seconds);
  std::ostringstream text;
  text << std::put_time(local, "%Y-%m-%d %X");
  return text.str();
}

// The payload of one request, or none (the request deleted or kept as its state asks).
std::unique_ptr<Payload> payload_of_request(const std::wstring& path) {
  std::string bytes;
  const RequestRead read = read_request(path, bytes);
  if (read == RequestRead::Untrusted) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Submit request '" << path
        << "' is not a regular file of root or of this user, or others may write it; "
           "skipping it";
    return nullptr;
  }
  // A request being written or locked now is read by a later run.
  if (read == RequestRead::Unreadable) {
    log::Stream(log::level::warning, QEL_SITE) << "Submit request '" << path << "' cannot be read now; keeping it";
    return nullptr;
  }
  com::bexal::rw::plugins::submit::QueuedSubmit request;
  if (!request.ParseFromString(bytes)) {
    log::Stream(log::level::error, QEL_SITE) << "Failed to load submit metadata from '" << path << "'";
    DeleteQueuedRequest(path);
    return nullptr;
  }
  std::int64_t deadline = 0;
  if (request.retry_until() != 0) {
    deadline = request.retry_until() * kTicksPerSecond;
  } else {
    deadline = static_cast<std::int64_t>(files::get_creation_time(path)) * kTicksPerSecond + kDefaultLifetime;
    log::Stream(log::level::debug, QEL_SITE)
        << "Submit request '" << path << "' does not contain retry_until value. Defaulting to 6 hours";
  }
  if (CurrentTicks() > deadline) {
    log::Stream(log::level::notice, QEL_SITE)
        << "Submit request '" << path << "' expired at '" << local_time_text(deadline / kTicksPerSecond) << "'";
    DeleteQueuedRequest(path);
    return nullptr;
  }
  const std::wstring queued = root::to_wide(request.file_path());
  if (!names_regular_file(queued)) {
    log::Stream(log::level::error, QEL_SITE) << "Submit metadata points to non-existent file '" << queued << "'";
    DeleteQueuedRequest(path);
    return nullptr;
  }
  // Mended: a queued file its writer still held was uploaded cut short and its request deleted,
  // so the service never got the rest. Such a file is not offered; its request stays for a
  // later run. Writers nobody can see from this account do not hold it back.
  if (files::writers_of(queued) == files::writers::some) {
    log::Stream(log::level::notice, QEL_SITE) << "Queued file '" << queued << "' of submit request '" << path
                                              << "' is held open for writing, leaving it for a later run";
    return nullptr;
  }
  auto payload = std::make_unique<CustodyPayload>(CurrentTicks(), static_cast<std::uint32_t>(request.client_id()),
                                                  request.payload_metadata(), path, queued);
  return payload;
}

}  // namespace

CustodyPayload::CustodyPayload(std::int64_t creationTime, std::uint32_t client, std::string metadata,
                               std::wstring requestPath, const std::wstring& queuedFile)
    : creationTime_(creationTime), metadata_(std::move(metadata)), requestPath_(std::move(requestPath)) {
  clientNumber = client;
  rewrittenAt = ListedWriteTicks(requestPath_);
  AddFile(3, queuedFile, true, L"");
}

bool CustodyPayload::Submit() {
  const bool sent = SubmitToServer("", metadata_);
  if (sent) {
    for (const FileInfo& file : files)
      if (file.content->kind == 3)
        log::Stream(log::level::notice, QEL_SITE)
            << "'" << file.content->name << "' suspicious file was successfully sent to custody.";
  }
  return sent;
}

PayloadReadiness CustodyPayload::CheckReadiness(bool force) {
  return CheckReadinessByHistory(*this, force, OwnHistory(), kRetryMinutes);
}

// A queued file that changed while it was read, or that a writer took meanwhile: the service
// may not have what the file holds, so the request is kept.
bool CustodyPayload::ChangedWhileSent() const { return FileChangedWhileRead(); }

void CustodyPayload::Delete(const FileInfo&) { DeleteQueuedRequest(requestPath_); }

std::vector<std::unique_ptr<Payload>> CreateCustodyPayloads() {
  const std::vector<std::wstring>& folders = Globals::Instance().path;
  if (folders.empty()) throw exceptions::error(0x70D, "Payload directory not set");
  std::vector<std::unique_ptr<Payload>> payloads;
  for (const std::wstring& folder : folders) {
    const std::vector<std::wstring> requests = files::enum_directory(folder, L"*.submit", false, true);
    if (requests.empty()) {
      log::Stream(log::level::warning, QEL_SITE) << "No queued submits found.";
      continue;
    }
    if (!trusted_folder(folder)) {
      log::Stream(log::level::warning, QEL_SITE)
          << "Payload folder '" << folder
          << "' is not a folder of root or of this user, or others may write it; "
             "skipping its queued submits";
      continue;
    }
    for (const std::wstring& path : requests)
      if (std::unique_ptr<Payload> payload = payload_of_request(path)) payloads.push_back(std::move(payload));
  }
  return payloads;
}

void DeleteQueuedRequest(const std::wstring& path) {
  for (const std::wstring& folder : Globals::Instance().path) {
    if (path.compare(0, folder.size(), folder) != 0) continue;
    if (!files::delete_file(path))
      log::Stream(log::level::error, QEL_SITE) << "Failed to delete payload file '" << path << "'";
    return;
  }
  throw exceptions::error(87, "Attempted to delete payload outside payload directory.");
}

}  // namespace qel::bugreport
