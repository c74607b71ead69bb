#include "app/payloads/dump_payload.h"

#include <algorithm>
#include <limits>

#include "app/content_match.h"
#include "app/globals.h"
#include "app/payload_metadata.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/known_folders.h"
#include "root/text.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "F7D9C01B")

constexpr std::int64_t kTooOldAge = 12'096'000'000'000;  // 14 days
constexpr std::int64_t kRetryInterval = 72'000'000'000;  // 2 hours
constexpr std::int64_t kDefaultDeleteImmediately = 0x500000;
constexpr std::int64_t kDefaultMaxSizeToRetry = 0x40000000;
constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
// A dump written this close to now (either way: a clock set back a little) may still be being
// written, and is left for a later run.
constexpr std::int64_t kStillWrittenSeconds = 5;

std::int64_t mebibytes_to_bytes(std::int64_t mebibytes) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() >> 20;
  return mebibytes > largest ? std::numeric_limits<std::int64_t>::max() : mebibytes << 20;
}

template <typename T>
std::int64_t size_setting(const wchar_t* path, std::int64_t fallback) {
  settings::ISettingsModule* module = AvailableSettingsModule();
  T mebibytes = 0;
  if (module == nullptr || module->GetProperty(path, mebibytes) != 0 || mebibytes < 0) return fallback;
  return mebibytes_to_bytes(mebibytes);
}

// The running program's last-write time, whole seconds, as ticks since 1970.
std::int64_t program_time() {
  const auto since1601 = static_cast<std::int64_t>(files::get_last_write_time(files::get_module_path()));
  return (since1601 - kTicksFrom1601To1970) / kTicksPerSecond * kTicksPerSecond;
}

// Whether a dump above the retry size had its one offer. Mended: any record but a postponement
// counted, so a dump that never reached the service (the network down) was given up and deleted
// after one attempt. Only an answer of the service counts: a record of one, or (`answered_now`)
// an upload that failed after the service asked for it in this run. A failure to reach the
// service leaves the dump to the history's retry rule.
bool had_its_offer(const std::vector<StatusRecord>& history, bool answered_now) {
  if (history.empty() || history.back().state == SubmitState::Postponed) return false;
  return answered_now || std::any_of(history.begin(), history.end(), [](const StatusRecord& record) {
           return IsFinalState(record.state) || record.state == SubmitState::UnknownAnswer;
         });
}

const PayloadFile* dump_file(const std::vector<FileInfo>& files) {
  return files.empty() ? nullptr : dynamic_cast<const PayloadFile*>(files.front().content.get());
}

// Mended: a dump listed while its writer was still at it was sent cut short.
bool still_written(const Payload& payload) {
  const PayloadFile* file = dump_file(payload.files);
  if (file == nullptr) return false;
  const std::int64_t age = CurrentTicks() - file->ListedWriteTime();
  if (age >= kStillWrittenSeconds * kTicksPerSecond || age <= -kStillWrittenSeconds * kTicksPerSecond) return false;
  log::Stream(log::level::notice, QEL_SITE) << "* Dump '" << file->name << "' was written less than "
                                            << kStillWrittenSeconds << " seconds ago, leaving it for a later run";
  return true;
}

// Mended: a dump whose writer paused for more than the young-dump time was sent cut short,
// recorded Sent and deleted under its writer. A dump that any process the platform can see
// holds open for writing (the crash guard's writers, whose opens deny sharing writing and
// deleting, and any other writer of a file this account may ask about) is neither offered nor
// recorded; it is sent whole once its writer has closed it. The young-dump rule stays for the
// writers nobody can see.
bool held_by_writer(const std::wstring& path) {
  if (files::writers_of(path) != files::writers::some) return false;
  log::Stream(log::level::notice, QEL_SITE)
      << "* Dump '" << path << "' is held open for writing, leaving it for a later run";
  return true;
}

// A dump as it is listed: its last write as the rules take it (ListedWriteTicks) and whether
// that time was mended from the future.
struct listed_dump {
  crashguard::DumpEntry entry;
  std::int64_t written = 0;
  bool mended = false;
};

std::vector<listed_dump> list_dumps(std::vector<crashguard::DumpEntry> entries) {
  std::vector<listed_dump> listed;
  for (crashguard::DumpEntry& entry : entries) {
    if (held_by_writer(entry.path)) continue;
    listed_dump dump{std::move(entry)};
    dump.written = ListedWriteTicks(dump.entry.path, &dump.mended);
    if (dump.mended) dump.entry.time = dump.written / kTicksPerSecond * kTicksPerSecond;
    listed.push_back(std::move(dump));
  }
  return listed;
}

}  // namespace

std::int64_t DumpSizeToDeleteImmediately() {
  return size_setting<std::int64_t>(L"wzdef://config/Common/DumpSizeToDeleteImmediately", kDefaultDeleteImmediately);
}

std::int64_t MaxDumpSizeToRetry() {
  return size_setting<std::int32_t>(L"wzdef://config/Common/MaxDumpSizeToRetry", kDefaultMaxSizeToRetry);
}

bool ProductSendsKernelDumps(std::int32_t product) {
  constexpr std::pair<std::int32_t, std::int32_t> ranges[] = {{0, 10},  {12, 14}, {16, 23},  {26, 26},
                                                              {70, 71}, {85, 87}, {193, 196}};
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [product](const auto& range) { return product >= range.first && product <= range.second; });
}

DumpPayload::DumpPayload(const crashguard::DumpFinder& finder, const crashguard::DumpEntry& entry)
    : finder_(&finder), path_(entry.path), kind_(entry.kind), time_(entry.time), dump_{entry.kind, 0, L""} {
  clientNumber = 1;
  rewrittenAt = LastWriteTicks(path_);
}

std::uint32_t DumpPayload::SubType() const { return kind_ >= 1 && kind_ <= 4 ? kind_ : 0; }

bool DumpPayload::IsTooOld() const {
  if (CurrentTicks() - time_ > kTooOldAge) return true;
  return program_time() > time_;
}

PayloadReadiness DumpPayload::CheckReadiness(bool force) {
  if (force) return PayloadReadiness::ReadyToSend;
  if (IsTooOld()) {
    log::Stream(log::level::notice, QEL_SITE) << "Dump is too old, skipping...";
    return PayloadReadiness::TooOld;
  }
  const std::vector<StatusRecord> history = OwnHistory();
  const std::int64_t limit = MaxDumpSizeToRetry();
  if (had_its_offer(history, false) && files::get_file_size(path_) > limit) {
    log::Stream(log::level::notice, QEL_SITE) << "Not retrying dump larger than (" << limit << ") bytes";
    return PayloadReadiness::TooLarge;
  }
  switch (GetHistoryState(history)) {
    case HistoryState::Done:
      log::Stream(log::level::notice, QEL_SITE) << "Dump already reported, skipping...";
      return PayloadReadiness::AlreadyReported;
    case HistoryState::TooManyFailures:
      log::Stream(log::level::warning, QEL_SITE) << "Too many failures reporting this dump, forgetting it";
      return PayloadReadiness::GivenUp;
    case HistoryState::MayRetry:
      if (!history.empty() && CurrentTicks() - history.back().time <= kRetryInterval) {
        log::Stream(log::level::notice, QEL_SITE) << "Retry interval not reached yet, skipping...";
        return PayloadReadiness::RetryLater;
      }
      return PayloadReadiness::ReadyToSend;
  }
  throw exceptions::fatal("Unsupported dump payload history state");
}

bool DumpPayload::Submit() {
  com::bexal::winqual::RwWinQualMetadata message;
  FillDumpMetadata({AvailableSettingsModule(), message}, files, dump_);
  log::Stream(log::level::info, QEL_SITE) << "* Following dump metadata will be sent:";
  log::Stream(log::level::info, QEL_SITE) << "  - Product: " << message.product();
  log::Stream(log::level::info, QEL_SITE) << "  - Guid: " << message.guid();
  log::Stream(log::level::info, QEL_SITE) << "  - Dump type: " << static_cast<int>(message.payload_type());
  log::Stream(log::level::info, QEL_SITE) << "  - Version: " << message.version();
  log::Stream(log::level::info, QEL_SITE) << "  - OS Version: " << message.os_version();
  log::Stream(log::level::info, QEL_SITE) << "  - Timestamp: " << message.timestamp();
  return SubmitToServer(message.guid(), message.SerializeAsString());
}

void DumpPayload::PrepareContents() {
  const std::string& filter = Globals::Instance().contentfilter;
  if (!filter.empty()) {
    std::vector<FileInfo> kept;
    for (FileInfo& file : files) {
      if (ContentContains(file.content->name, filter)) kept.push_back(std::move(file));
    }
    files = std::move(kept);
  }
  prepared = true;
}

bool DumpPayload::ChangedWhileSent() const { return FileChangedWhileRead(); }

void DumpPayload::AfterSubmit() {
  // What the service got is not what the file holds: it stays, whatever the rules below say.
  if (changedWhileSent) return;
  const std::vector<StatusRecord> history = OwnHistory();
  const std::int64_t limit = MaxDumpSizeToRetry();
  const std::int64_t size = files::get_file_size(path_);
  const bool offered_too_large = size > limit && had_its_offer(history, metadataAnswered);
  if (offered_too_large || IsTooOld()) {
    // At notice, so that the file log keeps why a dump is gone.
    if (offered_too_large)
      log::Stream(log::level::notice, QEL_SITE)
          << "Dump '" << path_ << "' is larger than (" << limit << ") bytes and had its one offer; deleting it";
    Delete(FileInfo{});
    return;
  }
  Payload::AfterSubmit();
}

void DumpPayload::Delete(const FileInfo&) {
  if (Globals::Instance().keep) {
    log::Stream(log::level::info, QEL_SITE) << "Delete disabled by commandline argument";
    return;
  }
  if (kind_ != crashguard::UserDump) return;
  if (finder_->Delete({path_, crashguard::UserDump, time_}))
    log::Stream(log::level::info, QEL_SITE) << "Dump has been deleted";
  else
    log::Stream(log::level::info, QEL_SITE) << "Couldn't delete the dump, will try again next time";
}

std::vector<std::unique_ptr<Payload>> CreateDumpPayloads(const crashguard::DumpFinder& finder,
                                                         const std::wstring& masks) {
  const Globals& options = Globals::Instance();
  std::vector<crashguard::DumpEntry> entries = finder.GetUserDumps(masks, !options.noRecurse);
  if (ProductSendsKernelDumps(options.product)) {
    std::vector<crashguard::DumpEntry> kernel = finder.GetKernelDumps(masks);
    entries.insert(entries.end(), kernel.begin(), kernel.end());
  }
  std::vector<listed_dump> listed = list_dumps(std::move(entries));
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.entry.time > b.entry.time; });
  const std::int64_t limit = DumpSizeToDeleteImmediately();
  std::vector<std::unique_ptr<Payload>> payloads;
  for (const listed_dump& dump : listed) {
    const crashguard::DumpEntry& entry = dump.entry;
    log::Stream(log::level::info, QEL_SITE) << "* Created payload from '" << entry.path << "'";
    auto payload = std::make_unique<DumpPayload>(finder, entry);
    payload->rewrittenAt = dump.written;
    const bool remove = options.history.IsLoadFailed() || files::get_file_size(entry.path) >= limit;
    if (remove) log::Stream(log::level::debug, QEL_SITE) << "Dump '" << entry.path << "' marked for deletion";
    payload->AddFile(1, entry.path, remove, L"");
    // A time that was ahead of the clock tells nothing of the dump's age.
    if (!dump.mended && still_written(*payload)) continue;
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

}  // namespace qel::bugreport
