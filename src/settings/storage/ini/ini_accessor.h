// The accessor of one ini file: the whole document in memory, every change written through at
// once (an atomic replacement of the file), reloads when the folder watcher reports a change
// made by someone else, with the differences reported as added, modified and removed. Every file
// access holds a byte-range lock on the whole file: shared to read, exclusive to write.
//
// Other programs write the same file, most of them in place and without a lock. A refresh that
// finds the file cut within a line (every save of ours ends with a line end), emptied after it
// held keys, or changed while it was read, waits and reads it again (kSettleWaits, about a second
// in all); a file still so after that is not saved over (32) and its half is not taken for the
// file, unless its last write is kFinishedAfter old (a file that ends without a line end). A file
// of which the load dropped or replaced text is read as far as it was understood and never
// saved over (13). A stamp taken within kCoarsestGrain of the file's last write is not trusted:
// the next refresh reads the file again (the content hash spares the parse).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "root/ini.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/ini/file_change_watcher.h"
#include "settings/storage/accessors/ordered_reports.h"
#include "settings/storage/ini/locked_ini_file.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::settings_accessor {

class IniAccessor final : public AccessorBase {
 public:
  IniAccessor(std::wstring path, std::uint32_t access);
  ~IniAccessor() override;

  // A file that cannot be read fails the read with its error (a missing file or folder is an
  // empty store).
  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override;
  // Keys holding "=" or blanks at an edge, values whose text has blanks at an edge, and sections
  // holding a line break, cannot be read back as written: error 87, nothing changed.
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override;
  void DeleteSection(std::wstring_view section) override;
  void DeleteKey(std::wstring_view section, std::wstring_view key) override;
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // Something exists at the path (as a file it is read; anything else reads as empty).
  bool StoreExists() override;
  void StopWatching() override;
  void StopNotifying() override;

  const std::wstring& path() const { return path_; }

  // The waits of a refresh for a file another program is still writing, one before each new look.
  static constexpr std::chrono::milliseconds kSettleWaits[] = {
      std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
      std::chrono::milliseconds(80),  std::chrono::milliseconds(150), std::chrono::milliseconds(200),
      std::chrono::milliseconds(250), std::chrono::milliseconds(250)};
  // A file that still looks unfinished after the waits counts as finished once its last write
  // is this old (a time ahead of the clock counts as now).
  static constexpr std::chrono::seconds kFinishedAfter{5};
  // The coarsest grain of file times (FAT's): a stamp taken sooner after the last write is racy.
  static constexpr std::chrono::seconds kCoarsestGrain{2};

  // Test seams: the wall clock in 100-ns units since 1601 (null: the system's), the settle waits
  // (null: they sleep), and a call after each parse of the file.
  struct hooks {
    std::function<std::uint64_t()> now;
    std::function<void(std::chrono::milliseconds)> settle_wait;
    std::function<void()> parsed;
  };
  static void set_hooks(hooks replacement);

 private:
  using Records = std::vector<Change::Record>;
  using file_identity = detail::file_identity;
  using file_stamp = detail::file_stamp;
  struct file_look;

  // The operations on the locked file; each runs with the model lock held exclusively.
  Records refreshFromFile(detail::locked_ini_file& file, bool force, bool write);
  file_look settledLook(detail::locked_ini_file& file, file_stamp stamp) const;
  bool looksUnfinished(const file_look& look, bool created) const;
  Records keepUnsettled(const file_look& look, bool write);
  Records reloadContent(const file_look& look);
  Records collectChanges(const ini::IniFile& before, const ini::IniFile& after) const;
  void refuseLossySave() const;
  void writeToFile();
  // Queues the removals of what the model held.
  void resetToEmpty();
  // Runs a locked operation with the failure handling: codes 2 and 3 of reads and watcher
  // refreshes empty the model and count as success; writes reset too, then rethrow.
  template <typename F>
  void guarded(bool write, F&& operation);
  // A refresh, its records delivered.
  void readRefresh(bool force);
  // The read-access check; the file is read when nothing watches it yet; the watch is started.
  void prepareRead();
  // The locked write: refresh, change the model (`change` returns the records of our own
  // change), save; the model is restored when it fails. The records are delivered, the
  // refresh's also when the save fails.
  template <typename F>
  void lockedWrite(F&& change);
  // Delivers the records queued so far (reports_), in the order they were worked out.
  void deliverQueued();
  void startFileWatcherIfNeeded();
  void onFileChange(FileChangeWatcher::ChangeType type);
  void releaseWatch();
  bool wanted() const;

  std::shared_mutex model_lock_;
  std::atomic<bool> failure_logged_{false};
  std::atomic<bool> write_failure_logged_{false};
  const std::wstring path_;
  ini::IniFile model_;
  std::atomic<int> watch_state_{1};
  std::mutex watch_lock_;
  std::shared_ptr<tasklib::keep_registered> watch_registration_;  // under watch_lock_
  // Under model_lock_: the file at the last reload or after our own last save, and whether that
  // stamp may be trusted (its content compared with the model, not racy).
  file_stamp last_seen_;
  bool trusted_ = false;
  std::atomic<std::uint64_t> content_hash_{0};  // of the bytes last loaded or saved; 0: none
  ini::ParseLoss load_loss_;                    // under model_lock_: what the last load dropped
  std::atomic<bool> first_load_{true};
  // A watcher refresh that failed or met a file still being written: reads refresh again.
  std::atomic<bool> stale_{false};
  file_identity last_saved_;  // under model_lock_
  // Mended: records were handed on after the model lock, so two refreshes (a watcher's and a
  // write's, or two of the watcher's) could deliver an older state after a newer one, and the
  // read cache kept the older value. Records are queued under model_lock_ and delivered in turn.
  ordered_reports reports_;
};

}  // namespace qel::settings_accessor
