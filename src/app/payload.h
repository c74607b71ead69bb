// A payload: one thing offered to the submission service (a crash dump, a log collection, a
// performance trace, a queued submit) with the files that form its body and its history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/payload_content.h"
#include "app/submit_history.h"

namespace qel::bugreport {

// Payload times are FILETIME ticks (100 ns).
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The answer of CheckReadiness; the package-type run turns it into a result.
enum class PayloadReadiness : std::uint32_t {
  ReadyToSend = 0,
  AlreadyReported = 1,
  RetryLater = 2,  // retry interval not over
  GivenUp = 3,     // too many failures
  TooOld = 4,
  TooLarge = 5,
};

// One file of a payload.
struct FileInfo {
  std::shared_ptr<PayloadContent> content;
  std::wstring name;  // the name in a multi-file body; empty: from the content's name
  bool deleteAfterSubmit = false;
};

// The base of the payload classes, owned by the package-type run through a unique owner.
class Payload {
 public:
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  virtual ~Payload();

  // The payload type number, the key's first half in the history: 1 dump, 2 logs, 3 queued
  // submit, 5 performance trace.
  virtual std::uint32_t TypeId() const = 0;
  // Sent as the metadata's type field.
  virtual std::uint32_t SubType() const = 0;
  // 100-ns ticks since 1970.
  virtual void Timestamp(std::int64_t& time) const = 0;
  // The key's second half in the history.
  virtual std::wstring Name() const = 0;
  // Failed attempts after which the payload is given up.
  virtual std::int32_t MaxFailures() const = 0;
  // The exchange with the service (one implementation for every payload class): the metadata
  // goes to the base address of `clientNumber`, the answer is followed, the body is uploaded when
  // the service wants it, and the outcome is recorded. `installationId` is UTF-8 and may be empty
  // (the installation's own identifier is sent then). True when the body was sent. Failures of
  // the qel::exceptions::error kind are recorded as SubmitError; other exceptions leave.
  virtual bool SubmitToServer(const std::string& installationId, const std::string& metadata);
  // Builds the metadata and calls SubmitToServer; true when the body was sent.
  virtual bool Submit() = 0;
  virtual PayloadReadiness CheckReadiness(bool force) = 0;
  // Deletions after the attempt. Generic rule: nothing while the payload may be retried; after a
  // final outcome every flagged file and every file matching FilesToDeleteOnSubmit is deleted.
  virtual void AfterSubmit();
  // The last change of the file list before packing; sets `prepared`.
  virtual void PrepareContents();
  // Generic rule: the content's name is deleted as a file (unless `keep`); a file that cannot be
  // deleted is scheduled for deletion at the next restart.
  virtual void Delete(const FileInfo& file);
  // Whether the service may not have what a file of the body holds: the file changed while the
  // upload read it, or is still held open for writing. Generic rule: never (files that grow
  // on, such as logs, are sent as they were read).
  virtual bool ChangedWhileSent() const { return false; }

  // Appends a PayloadFile of `path` when it names a regular file; anything else (a folder, a
  // missing path, a symbolic link, a device or pipe) is skipped without a message.
  void AddFile(std::uint32_t kind, const std::wstring& path, bool deleteAfterSubmit, const std::wstring& name);
  // Keeps `state` as the last state and appends {now, state} to this payload's history in
  // Globals (key: TypeId, Name).
  void RecordSubmitState(SubmitState state);
  // Judges the given history, or OwnHistory when none is given, against MaxFailures (see
  // JudgeHistory).
  HistoryState GetHistoryState(const std::optional<std::vector<StatusRecord>>& history = std::nullopt) const;
  // This payload's records in Globals (key: TypeId, Name), from `rewrittenAt` on when its file
  // was written again after its newest final record (see RecordsSinceRewrite).
  std::vector<StatusRecord> OwnHistory() const;

  std::vector<FileInfo> files;  // in the order added
  bool prepared = false;
  std::uint32_t clientNumber = 1;        // the submission client of the exchange
  std::optional<SubmitState> lastState;  // the state most recently recorded; none until then
  // Set once the service answered this payload's metadata in this run (whatever it answered).
  bool metadataAnswered = false;
  // The last-write time (100-ns ticks since 1970) of a file whose name is the payload's key (a
  // dump, a queued request), taken when it was listed; 0 for payloads without one.
  std::int64_t rewrittenAt = 0;
  // The body was uploaded but a file changed meanwhile: recorded Postponed, no final outcome.
  bool changedWhileSent = false;

 protected:
  Payload() = default;
  // Whether a file of the body changed while the upload read it, or a writer holds it now
  // (PayloadFile::ChangedWhileRead); contents that are no file do not count.
  bool FileChangedWhileRead() const;

 private:
  // A body uploaded while a file changed: logged, recorded Postponed; false.
  bool RecordChangedWhileSent();
};

// A file written again under a name that already has a final record (a request file named
// like one sent before, a kernel dump under its fixed name) is a new payload: when
// `last_write` is later than the newest final record, only the records made after it count.
std::vector<StatusRecord> RecordsSinceRewrite(std::vector<StatusRecord> history, std::int64_t last_write);

// A file's last-write time in 100-ns ticks since 1970; 0 when it cannot be read.
std::int64_t LastWriteTicks(const std::wstring& path);

// The last-write time of a file whose name is a payload's key (a dump, a queued request), as
// the rules take it when it is listed. Mended: a time later than now by more than the history's
// tolerance made the file "written again" after each of its records, so it was sent on every
// run. Such a time counts as now, as record times do, and is written to the file (as the
// history keeps a mended record time), so that it stays before the records made from now on;
// `mended` is set then. When it cannot be written (the file is not this account's), 0: no
// record is taken as older than the file.
std::int64_t ListedWriteTicks(const std::wstring& path, bool* mended = nullptr);

// The sum of the content sizes, unknown sizes (-1) counting 0.
std::int64_t TotalContentSize(const std::vector<FileInfo>& files);

// The generic readiness rule: `force` sends; a history that is done or has too many failures is
// not sent; a payload may be retried once more than `intervalMinutes` passed since its newest
// record. A history state this rule does not know is qel::exceptions::fatal.
PayloadReadiness CheckReadinessByHistory(const Payload& payload, bool force, const std::vector<StatusRecord>& history,
                                         std::int64_t intervalMinutes);

// The short form of a path that ArchiveEntryName builds on: the last folder of the path and its
// file name joined by '\' (the service's form), or the file name alone when
// the path has no folder. "a/b/c.txt" gives "b\c.txt", "C:\d\e.dmp" gives "d\e.dmp".
std::wstring GetArchiveName(const std::wstring& path);

// The name of `file` in a multi-file body and, the same text, in the metadata's file list:
// GetArchiveName of the content's name, joined first to the file's own name when it has one,
// in a form that UTF-8 carries whole (Utf8SafeName: a file name that is not UTF-8 is escaped).
std::wstring ArchiveEntryName(const FileInfo& file);

}  // namespace qel::bugreport
