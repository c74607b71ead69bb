// The accessor of one ini file: the whole document in memory, every change written through at
// once (an atomic replacement of the file), reloads when the folder watcher reports a change
// made by someone else, with the differences reported as added, modified and removed. Every file
// access holds a byte-range lock on the whole file: shared to read, exclusive to write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "root/files.h"
#include "root/ini.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/ini/file_change_watcher.h"
#include "settings/storage/accessors/ordered_reports.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::settings_accessor {

class IniAccessor final : public AccessorBase {
 public:
  IniAccessor(std::wstring path, std::uint32_t access);
  ~IniAccessor() override;

  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override;
  // Keys holding "=" or blanks at an edge, and sections holding a line break, cannot be read back
  // as written: error 87, nothing changed.
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override;
  void DeleteSection(std::wstring_view section) override;
  void DeleteKey(std::wstring_view section, std::wstring_view key) override;
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // Something exists at the path (as a file it is read; anything else reads as empty).
  bool StoreExists() override;
  void StopWatching() override;
  void StopNotifying() override;

  const std::wstring& path() const { return path_; }

 private:
  using Records = std::vector<Change::Record>;
  struct file_identity {
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    bool known = false;
    friend bool operator==(const file_identity&, const file_identity&) = default;
  };
  // What a refresh compares: the file's last-write time, identity and size.
  struct file_stamp {
    std::uint64_t write_time = 0;
    file_identity identity;
    std::uint64_t size = 0;
    friend bool operator==(const file_stamp&, const file_stamp&) = default;
  };
  class locked_file;

  // The operations on the locked file; each runs with the model lock held exclusively.
  Records refreshFromFile(platform::HANDLE file, bool force);
  Records reloadContent(platform::HANDLE file);
  Records collectChanges(const ini::IniFile& before, const ini::IniFile& after) const;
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
  file_identity identity_at_path() const;
  // The file at the path now; nothing known (with the last error set) when it cannot be opened.
  std::optional<file_stamp> stamp_at_path() const;

  std::shared_mutex model_lock_;
  std::atomic<bool> failure_logged_{false};
  std::atomic<bool> write_failure_logged_{false};
  const std::wstring path_;
  ini::IniFile model_;
  std::atomic<int> watch_state_{1};
  std::mutex watch_lock_;
  std::shared_ptr<tasklib::keep_registered> watch_registration_;  // under watch_lock_
  // Under model_lock_: the file at the last reload or after our own last save, and the last
  // seen file when its content was last compared with the model.
  file_stamp last_seen_;
  file_stamp confirmed_;
  std::atomic<std::uint64_t> content_hash_{0};  // of the bytes last loaded or saved; 0: none
  std::atomic<bool> first_load_{true};
  file_identity last_saved_;  // under model_lock_
  // Mended: records were handed on after the model lock, so two refreshes (a watcher's and a
  // write's, or two of the watcher's) could deliver an older state after a newer one, and the
  // read cache kept the older value. Records are queued under model_lock_ and delivered in turn.
  ordered_reports reports_;
};

}  // namespace qel::settings_accessor
