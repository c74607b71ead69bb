// One watcher per folder: reads the folder's change notifications and tells each subscriber of
// the changes of its file, folding bursts of modifications into one call. A missing folder is
// waited for by watching its nearest existing ancestor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileapi.h"
#include "platform/windef.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"

namespace qel::settings_accessor {

class callback_dispatcher;

class FileChangeWatcher : public std::enable_shared_from_this<FileChangeWatcher> {
 public:
  enum class ChangeType : std::uint32_t { added = 0, modified = 1, removed = 2, renamed = 3 };
  using Callback = std::function<void(ChangeType)>;

  // "<Unknown>" for any other value.
  static std::wstring_view name_of(ChangeType type);

  // A relative path is logged once as a configuration error and made absolute.
  explicit FileChangeWatcher(const std::wstring& directory);
  ~FileChangeWatcher();
  FileChangeWatcher(const FileChangeWatcher&) = delete;
  FileChangeWatcher& operator=(const FileChangeWatcher&) = delete;

  // Subscribes to the changes of one file of the folder (its bare name, matched without regard to
  // case) for as long as the cookie lives; the cookie keeps the watcher alive. Owned by a shared
  // pointer.
  std::shared_ptr<tasklib::keep_registered> watch_file(const std::wstring& file_name, Callback callback);

  const std::wstring& directory() const { return directory_; }

  // Test seams: a rescan's listing (throws std::filesystem::filesystem_error to fail), the
  // delayed retries (seconds), which otherwise go to the scheduler, how long a modification
  // waits for more (0: the normal 2000 µs), so that a test's burst falls in one window however
  // loaded the machine is, and the processor that runs the subscribers' calls (null: the global
  // task processor), so that a test decides when each runs.
  struct hooks {
    std::function<void(const std::wstring& directory)> before_listing;
    std::function<void(std::int64_t seconds)> retry_scheduled;
    std::int64_t modified_delay_microseconds = 0;
    std::shared_ptr<tasklib::task_processor_ifc> delivery_processor;
  };
  static void set_hooks(hooks replacement);

 private:
  struct subscription {
    std::uint64_t id;  // never reused (a 16-bit counter wrapped onto live ones)
    std::wstring file_name;
    std::unique_ptr<callback_dispatcher> dispatcher;
  };

  void queueChanges(bool rescan);
  void onChangesReady(bool timed_out);
  // `after_failed_start`: a read of the existing folder could not be started, so finding the
  // folder again retries later rather than at once.
  void watchParent(bool after_failed_start);
  void watchParentChecked(bool after_failed_start);
  void schedule_retry(std::int64_t seconds);
  void rescan();
  void stop();
  void release(std::uint64_t id);
  // Under runtime_lock_.
  void deliver(std::wstring_view file_name, ChangeType type);
  std::wstring joined_names();
  bool open_directory(const std::wstring& path);
  void close_directory();
  bool read_pending() const;

  std::mutex watch_lock_;
  std::wstring directory_;
  bool started_ = false;
  bool open_failure_logged_ = false;
  std::vector<std::uint8_t> buffer_;
  platform::HANDLE event_ = nullptr;
  platform::OVERLAPPED overlapped_{};
  platform::HANDLE directory_handle_;
  std::shared_ptr<tasklib::task_container> tasks_;
  std::mutex runtime_lock_;  // guards the two fields below
  std::vector<subscription> subscriptions_;
  std::uint64_t next_id_ = 1;
};

// Runs one subscriber's callback as tasks: a modification waits 2000 microseconds, postponed by
// each further one at most three times; any other change cancels a waiting modification and is
// delivered at once.
class callback_dispatcher {
 public:
  explicit callback_dispatcher(FileChangeWatcher::Callback callback);
  // Cancels the delivery tasks and waits for them (a running callback among them).
  ~callback_dispatcher();
  callback_dispatcher(const callback_dispatcher&) = delete;
  callback_dispatcher& operator=(const callback_dispatcher&) = delete;

  void submit(FileChangeWatcher::ChangeType type);

 private:
  struct state_data {
    bool modified_again = false;
    bool running = false;
    std::int32_t waits = 0;
  };
  void schedule(FileChangeWatcher::ChangeType type);  // under lock_
  void call(FileChangeWatcher::ChangeType type);

  FileChangeWatcher::Callback callback_;
  std::shared_ptr<tasklib::task_container> tasks_;
  state_data state_;
  std::mutex lock_;
  tasklib::atomic_shared_ptr<tasklib::basic_task> pending_;
};

}  // namespace qel::settings_accessor
