// The road every ready payload takes: metadata to the service, the answer followed, the body
// uploaded when it is wanted, the outcome recorded; and the rules the payload classes share for
// readiness and for deleting files after a final outcome.
#include "app/payload.h"

#include <exception>
#include <span>

#include "app/globals.h"
#include "app/packer/packer.h"
#include "app/wildcards.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/winbase.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/legacy/legacy_library.h"
#include "rw/client.h"
#include "rw/identity.h"
#include "settings/settings_interface.h"

namespace qel::bugreport {
namespace {
namespace p = qel::platform;

#define QEL_SITE QEL_LOG_SITE("bug_report", "451BD44A")

constexpr std::int64_t kTicksPerMinute = 600'000'000;
constexpr std::uint32_t kLogCollectionType = 2;
constexpr std::uint32_t kPerfTraceType = 5;

// A reference of the older root library for the upload, released on every way out.
class LegacyLibraryScope {
 public:
  LegacyLibraryScope() {
    root::AddRefLibrary(1);
    root::Initialize();
  }
  ~LegacyLibraryScope() {
    root::Uninitialize();
    root::AddRefLibrary(0);
  }
  LegacyLibraryScope(const LegacyLibraryScope&) = delete;
  LegacyLibraryScope& operator=(const LegacyLibraryScope&) = delete;
};

std::wstring files_to_delete_setting() {
  settings::SettingsModuleInterface accessor;
  if (!accessor.IsAvailable()) return {};
  return accessor.Get()->GetPropertyOrDefault(L"wzdef://config/BugReport/FilesToDeleteOnSubmit", L"");
}

}  // namespace

std::int64_t TotalContentSize(const std::vector<FileInfo>& files) {
  std::int64_t total = 0;
  for (const FileInfo& file : files)
    if (file.content && file.content->size > 0) total += file.content->size;
  return total;
}

bool Payload::SubmitToServer(const std::string& installationId, const std::string& metadata) {
  log::Stream(log::level::notice, QEL_SITE)
      << "About to submit payload of type (" << TypeId() << "." << SubType() << ")";
  log::Stream(log::level::info, QEL_SITE) << "* Initializing Returnwire and connecting to server...";
  try {
    rw::ClientIdentity identity;
    rw::InitBexalIdentity(identity, installationId);
    rw::Client client(clientNumber, rw::GetClientUrl(clientNumber), std::move(identity));
    rw::submit::Response response;
    client.SubmitMetadata(response, client.BaseUrl(),
                          std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
    metadataAnswered = true;
    switch (response.resolution) {
      case 1:
        log::Stream(log::level::notice, QEL_SITE)
            << "* Metadata submitted and we don't want this payload. Marking as reported.";
        RecordSubmitState(SubmitState::NotWanted);
        return false;
      case 2:
        log::Stream(log::level::notice, QEL_SITE)
            << "* Metadata submitted, server tells to postpone this submit. Will attempt next time.";
        RecordSubmitState(SubmitState::Postponed);
        return false;
      case 3:
        log::Stream(log::level::notice, QEL_SITE)
            << "* Metadata submitted and we want this payload. Proceeding to send payload body.";
        break;
      default:
        log::Stream(log::level::notice, QEL_SITE)
            << "* Metadata submitted and got unknown response from server. Will attempt next time.";
        RecordSubmitState(SubmitState::UnknownAnswer);
        return false;
    }
    PrepareContents();
    if (files.empty() || TotalContentSize(files) == 0) {
      log::Stream(log::level::info, QEL_SITE) << "* Payload is empty or inaccessible, skipping...";
      RecordSubmitState(SubmitState::Empty);
      return false;
    }
    {
      LegacyLibraryScope library;
      if (files.size() == 1 && TypeId() != kLogCollectionType) {
        Packer::SendFileUsingGZip(client, response, *files.front().content);
      } else if (!Packer::SendFilesUsingTarGzip(client, response, Name(), files) && TypeId() == kPerfTraceType) {
        log::Stream(log::level::error, QEL_SITE) << "Perftrace payload could not be read correctly.";
        RecordSubmitState(SubmitState::LocalError);
        return false;
      }
    }
    if (ChangedWhileSent()) return RecordChangedWhileSent();
    log::Stream(log::level::notice, QEL_SITE) << "Payload body was sent successfully.";
    RecordSubmitState(SubmitState::Sent);
    return true;
  } catch (const exceptions::error& e) {
    log::LogException(log::level::warning, QEL_SITE, e, "Returnwire submitting failed.");
    RecordSubmitState(SubmitState::SubmitError);
    return false;
  }
}

// Mended: a dump still being written was uploaded cut short, recorded Sent and, when large,
// deleted under its writer. Such an upload is no final outcome: it is recorded as postponed
// (tried again after the retry interval, never counted as a failure, never taken for a dump too
// large to retry), and the payload deletes nothing.
bool Payload::RecordChangedWhileSent() {
  log::Stream(log::level::warning, QEL_SITE)
      << "* Payload changed while it was sent (its size, last write or file changed while it was read, or it is "
         "still being written). Will attempt next time.";
  changedWhileSent = true;
  RecordSubmitState(SubmitState::Postponed);
  return false;
}

void Payload::PrepareContents() { prepared = true; }

void Payload::AfterSubmit() {
  if (GetHistoryState() == HistoryState::MayRetry) return;
  const std::vector<WildcardMask> patterns = ParseWildcards(files_to_delete_setting());
  // A copy: a deletion must not disturb the walk.
  const std::vector<FileInfo> snapshot = files;
  for (const FileInfo& file : snapshot) {
    // Patterns name files of the working folder; a content made in memory ("DriverList",
    // "<store>.ini") is no such file, so a same-named file on disk is never touched for it.
    if (dynamic_cast<const PayloadFile*>(file.content.get()) == nullptr) continue;
    if (file.deleteAfterSubmit || MatchesWildcards(patterns, file.content->name)) Delete(file);
  }
}

void Payload::Delete(const FileInfo& file) {
  if (Globals::Instance().keep) {
    log::Stream(log::level::info, QEL_SITE) << "Delete disabled by commandline argument";
    return;
  }
  const std::wstring& name = file.content->name;
  if (files::delete_file(name)) {
    log::Stream(log::level::info, QEL_SITE) << "Deleted already processed file '" << name << "'";
    return;
  }
  log::Stream(log::level::warning, QEL_SITE)
      << "Failed to delete already processed file '" << name << "' due to error: " << p::GetLastError()
      << "\n Scheduling remove after reboot instead";
  if (!name.empty()) p::MoveFileExW(name.c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT);
}

PayloadReadiness CheckReadinessByHistory(const Payload& payload, bool force, const std::vector<StatusRecord>& history,
                                         std::int64_t intervalMinutes) {
  if (force) return PayloadReadiness::ReadyToSend;
  switch (payload.GetHistoryState(history)) {
    case HistoryState::Done:
      log::Stream(log::level::notice, QEL_SITE) << "Already reported, skipping...";
      return PayloadReadiness::AlreadyReported;
    case HistoryState::TooManyFailures:
      log::Stream(log::level::warning, QEL_SITE) << "Too many failures reporting this dump, forgetting it";
      return PayloadReadiness::GivenUp;
    case HistoryState::MayRetry:
      if (!history.empty() && CurrentTicks() - history.back().time <= intervalMinutes * kTicksPerMinute) {
        log::Stream(log::level::notice, QEL_SITE) << "Retry interval not reached yet, skipping...";
        return PayloadReadiness::RetryLater;
      }
      return PayloadReadiness::ReadyToSend;
  }
  throw exceptions::fatal("Unsupported payload history state");
}

}  // namespace qel::bugreport
