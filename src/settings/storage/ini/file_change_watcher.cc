/*
 * Turns overlapped change reads on a folder into callbacks for the files subscribed to. The first
 * watch_file starts a loop: queueChanges starts a read and a task that waits on event_,
 * onChangesReady hands the records to the matching dispatchers, and queueChanges runs again. When
 * the folder can't be opened or read, control passes to a watch on an ancestor or to a timed
 * retry, and both lead back to queueChanges. The steps share one buffer, OVERLAPPED, event and
 * folder handle, so a step queues its successor as its last act. Destruction ends the loop before
 * the dispatchers.
 */
#include "settings/storage/ini/file_change_watcher.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/ioapiset.h"
#include "platform/synchapi.h"
#include "platform/winbase.h"
#include "platform/winnt.h"
#include "root/text.h"
#include "settings/storage/ini/notification_records.h"
#include "settings/storage/keys.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/scheduler/scheduled_task.h"
#include "tasklib/tasks_module.h"
#include "tasklib/waits/wait_object_task.h"

#define QEL_SITE QEL_LOG_SITE("ini_access", "1F0C7A01")

namespace qel::settings_accessor {
namespace p = qel::platform;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr p::DWORD kFileFilter = p::FILE_NOTIFY_CHANGE_FILE_NAME | p::FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr std::int64_t kRetrySeconds = 10;
constexpr std::int64_t kRootRetrySeconds = 90;
constexpr std::int64_t kModifiedDelayMicroseconds = 2000;

std::mutex g_hooks_lock;
FileChangeWatcher::hooks& hooks_store() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed.
  static auto* stored = new FileChangeWatcher::hooks;
  return *stored;
}
// Returns a copy, so that a hook runs without g_hooks_lock held and may itself replace the hooks.
FileChangeWatcher::hooks current_hooks() {
  std::lock_guard guard(g_hooks_lock);
  return hooks_store();
}
std::int64_t modified_delay_microseconds() {
  std::lock_guard guard(g_hooks_lock);
  const std::int64_t delay = hooks_store().modified_delay_microseconds;
  return delay > 0 ? delay : kModifiedDelayMicroseconds;
}

bool cancelled() { return tasklib::get_this_task_cancellation()->is_cancelled(); }

std::wstring absolute_of(const std::wstring& path) {
  // Judged by the text alone: a leading slash or backslash, or a colon in second place, counts as
  // absolute.
  if (!path.empty() && (path.front() == L'/' || path.front() == L'\\' || (path.size() > 1 && path[1] == L':')))
    return path;
  log::Stream(log::level::error, QEL_SITE)
      << "Incorrect ini_accessor configuration! Fixing relative input path to avoid recursion. Input was: " << path;
  std::wstring full(4096, L'\0');
  const p::DWORD length = p::GetFullPathNameW(path.c_str(), static_cast<p::DWORD>(full.size()), full.data(), nullptr);
  // On success the length leaves out the terminator and is below the buffer size; a value at or
  // above it is the size that would have been needed, so nothing usable was written.
  if (length == 0 || length >= full.size())
    throw fs::filesystem_error("absolute", fs::path(root::to_narrow(path)),
                               std::error_code(static_cast<int>(p::GetLastError()), std::system_category()));
  full.resize(length);
  return full;
}

std::wstring trimmed(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\')) path.pop_back();
  return path;
}

// The path's root: the root name and separator ("/" on Linux, "C:\" for a drive path).
std::wstring root_of(const std::wstring& path) {
  if (path.size() > 1 && path[1] == L':') return path.substr(0, std::min<std::size_t>(path.size(), 3));
  return path.substr(0, 1);
}

// The first existing folder of `path` or its ancestors, else its root. Errors other than "not
// found" are the standard filesystem errors.
std::wstring nearest_existing(const std::wstring& path) {
  // With only /base present, /base/x/y/z is tried first, then /base/x/y and /base/x, and /base is
  // returned. The result carries no trailing separator, which lets callers compare it with
  // trimmed(directory_).
  std::wstring current = trimmed(path);
  for (;;) {
    const fs::path native(root::to_narrow(current));
    if (fs::is_directory(fs::status(native))) return current;
    const std::size_t cut = current.find_last_of(L"/\\");
    if (cut == std::wstring::npos) return root_of(path);
    // A separator at index 0 is kept, so the parent of "/x" is "/" and not an empty text. The
    // parent of "/" is then "/" again, which ends the loop below.
    const std::wstring up = trimmed(current.substr(0, cut == 0 ? 1 : cut));
    if (up == current || up.empty()) return root_of(path);
    current = up;
  }
}

std::shared_ptr<tasklib::task_processor_ifc> global_processor() { return tasklib::get_global_task_processor(); }

std::shared_ptr<tasklib::task_processor_ifc> delivery_processor() {
  {
    std::lock_guard guard(g_hooks_lock);
    if (hooks_store().delivery_processor) return hooks_store().delivery_processor;
  }
  return global_processor();
}

// Logged and swallowed: a subscriber's failure ends only its own delivery.
template <typename F>
void guarded_callback(FileChangeWatcher::ChangeType type, F&& call) {
  // Catching the exception here also lets the task made in callback_dispatcher::schedule go on to
  // clear state_.running after a failed callback.
  try {
    call();
  } catch (const std::exception& exception) {
    log::Stream(log::level::error, QEL_SITE)
        << exception << "Exception while handling detected file change: " << FileChangeWatcher::name_of(type);
  }
}

}  // namespace

std::wstring_view FileChangeWatcher::name_of(ChangeType type) {
  switch (type) {
    case ChangeType::added:
      return L"added";
    case ChangeType::modified:
      return L"modified";
    case ChangeType::removed:
      return L"removed";
    case ChangeType::renamed:
      return L"renamed";
  }
  return L"<Unknown>";
}

void FileChangeWatcher::set_hooks(hooks replacement) {
  std::lock_guard guard(g_hooks_lock);
  hooks_store() = std::move(replacement);
}

FileChangeWatcher::FileChangeWatcher(const std::wstring& directory)
    : directory_(absolute_of(directory)), directory_handle_(p::INVALID_HANDLE_VALUE) {
  // Manual reset and initially unsignalled: once a read completes, the event stays signalled until
  // ResetEvent is called.
  event_ = p::CreateEventW(nullptr, 1, 0, nullptr);
  overlapped_.hEvent = event_;
}

FileChangeWatcher::~FileChangeWatcher() {
  // The loop has to end first, because its tasks hold a bare this and wait on event_. The
  // dispatchers are then destroyed outside runtime_lock_, since their destructors wait for running
  // callbacks, and the event is closed last.
  stop();
  std::vector<subscription> left;
  {
    std::lock_guard guard(runtime_lock_);
    left.swap(subscriptions_);
  }
  left.clear();
  if (event_ != nullptr) p::CloseHandle(event_);
}

std::shared_ptr<tasklib::keep_registered> FileChangeWatcher::watch_file(const std::wstring& file_name,
                                                                        Callback callback) {
  std::shared_ptr<tasklib::keep_registered> cookie;
  {
    std::lock_guard guard(runtime_lock_);
    const std::uint64_t id = next_id_++;
    // The subscription is stored before the loop starts, so the first read can already deliver to
    // it. runtime_lock_ is released before watch_lock_ is taken; the two are not nested here.
    subscriptions_.push_back({id, file_name, std::make_unique<callback_dispatcher>(std::move(callback))});
    cookie = tasklib::make_reg_cookie([self = shared_from_this(), id] { self->release(id); });
  }
  std::lock_guard guard(watch_lock_);
  // Later subscriptions join the loop that is already running. Releasing the last one doesn't stop
  // it; that happens in the destructor.
  if (!tasks_) {
    // A pending read writes into this storage, so it is sized before the loop starts and must not
    // be reallocated while the loop runs.
    buffer_.assign(kBufferSize, 0);
    tasks_ = std::make_shared<tasklib::task_container>("FileChangeWatcher");
    queueChanges(false);
  }
  return cookie;
}

void FileChangeWatcher::release(std::uint64_t id) {
  std::unique_ptr<callback_dispatcher> dispatcher;
  {
    std::lock_guard guard(runtime_lock_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (it->id != id) continue;
      // Once the entry is erased, deliver can't find it, so no new change is submitted while the
      // dispatcher's destructor waits.
      dispatcher = std::move(it->dispatcher);
      subscriptions_.erase(it);
      break;
    }
  }
  dispatcher.reset();  // waits for its tasks, outside the lock
}

bool FileChangeWatcher::read_pending() const {
  // Internal holds the status of the read and can be stored by another thread, hence the atomic
  // acquire load. While it is STATUS_PENDING, buffer_ and overlapped_ still belong to the read.
  return std::atomic_ref<const p::ULONG_PTR>(overlapped_.Internal).load(std::memory_order_acquire) == p::STATUS_PENDING;
}

bool FileChangeWatcher::open_directory(const std::wstring& path) {
  close_directory();
  // Backup semantics are what allows a folder to be opened at all, and the overlapped flag makes
  // its reads asynchronous. Sharing delete access lets others rename or remove the folder while it
  // is watched.
  directory_handle_ = p::CreateFileW(
      path.c_str(), p::FILE_LIST_DIRECTORY, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
      p::OPEN_EXISTING, p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OVERLAPPED, nullptr);
  return directory_handle_ != p::INVALID_HANDLE_VALUE;
}

void FileChangeWatcher::close_directory() {
  if (directory_handle_ == p::INVALID_HANDLE_VALUE) return;
  p::CloseHandle(directory_handle_);
  // The invalid value tells queueChanges to open directory_ again. Any path that leaves an
  // ancestor open must therefore close it before queueChanges runs, or the ancestor would be read
  // as if it were the folder.
  directory_handle_ = p::INVALID_HANDLE_VALUE;
}

void FileChangeWatcher::queueChanges(bool rescan_wanted) {
  if (cancelled()) return;
  if (directory_handle_ == p::INVALID_HANDLE_VALUE) {
    if (!open_directory(directory_)) {
      if (!open_failure_logged_) {
        log::Stream(log::level::warning, QEL_SITE)
            << "ReadDirectoryChangesW failed due to non-existent/inaccessible path '" << directory_ << "', code "
            << p::GetLastError();
        // Not cleared afterwards, so the warning appears once per watcher however often the folder
        // goes missing.
        open_failure_logged_ = true;
      }
      return watchParent(false);
    }
    log::Stream(log::level::debug, QEL_SITE) << "ReadDirectoryChangesW watching directory " << directory_;
  }
  // A second read on the same OVERLAPPED and buffer would collide with one still in flight.
  if (read_pending()) {
    log::Stream(log::level::warning, QEL_SITE) << "Overlapped IO not completed before queueing another event watcher.";
    return watchParent(true);
  }
  // Reset before the read starts, not after: a read that completes at once would otherwise have
  // its signal wiped out and the wait would miss it.
  p::ResetEvent(event_);
  // The 0 after the buffer size turns off subtree watching, so changes inside sub-folders aren't
  // reported.
  if (!p::ReadDirectoryChangesW(directory_handle_, buffer_.data(), static_cast<p::DWORD>(buffer_.size()), 0,
                                kFileFilter, nullptr, &overlapped_, nullptr))
    return watchParent(true);
  if (!started_) {
    log::Stream(log::level::info, QEL_SITE) << "watch task for " << directory_ << " started";
    started_ = true;
  }
  if (cancelled()) return;
  // The read is already running at this point. A file created during the listing may be reported
  // twice, but it doesn't fall into a gap between listing and read.
  if (rescan_wanted) {
    // Mended: a failed listing ended the watch silently; it now retries like the other failures.
    try {
      rescan();
    } catch (const std::exception& exception) {
      log::Stream(log::level::warning, QEL_SITE) << exception << "rescan of " << directory_ << " failed";
      schedule_retry(kRetrySeconds);
      return;
    }
  }
  std::shared_ptr<tasklib::detail::task_with_wait_object_base<void>> task;
  // The wait has no timeout; it ends by a signal or when stop cancels tasks_. Capturing a bare
  // this works because stop waits for the container before the members go away.
  tasklib::make_wait_object_task(task, tasks_, global_processor(), event_, tasklib::no_timeout,
                                 "qel::settings_accessor::FileChangeWatcher::queueChanges",
                                 [this](bool timed_out) { onChangesReady(timed_out); });
}

void FileChangeWatcher::rescan() {
  if (const auto hook = current_hooks().before_listing) hook(directory_);
  std::lock_guard guard(runtime_lock_);
  for (const auto& entry : fs::directory_iterator(fs::path(root::to_narrow(directory_)))) {
    // status() follows symbolic links, so a link to a regular file is reported too. Subscribers
    // get "added" for a file that is present even if they were told of it before.
    if (entry.status().type() != fs::file_type::regular) continue;
    deliver(root::to_wide(entry.path().filename().string()), ChangeType::added);
  }
}

void FileChangeWatcher::onChangesReady(bool timed_out) {
  if (cancelled() || timed_out) return;
  p::DWORD bytes = 0;
  bool reopened = false;
  if (!p::GetOverlappedResult(directory_handle_, &overlapped_, &bytes, 1)) {
    log::Stream(log::level::warning, QEL_SITE)
        << directory_ << " overlapped IO failed, error: " << p::GetLastError() << ".";
    // The folder may be gone: the next read opens the path afresh rather than fail on the old
    // handle without end. What the path names then may be a new folder whose files appeared
    // before its read started, so that read lists it as the parent watch's does.
    close_directory();
    reopened = true;
  } else if (read_pending() || bytes == 0) {
    // A read that completes with zero bytes means more changed than the buffer could hold, and the
    // names are gone.
    log::Stream(log::level::debug, QEL_SITE) << "Event for " << directory_ << " registered but data wasn't ready.";
    // Mended: the lost changes may concern any subscribed file, whose readers rely on the watch.
    std::lock_guard guard(runtime_lock_);
    for (auto& item : subscriptions_) item.dispatcher->submit(ChangeType::modified);
  } else {
    std::lock_guard guard(runtime_lock_);
    detail::walk_notifications(buffer_.data(), std::min<std::size_t>(bytes, buffer_.size()),
                               [this](std::uint32_t action, std::wstring_view name) {
                                 switch (action) {
                                   case p::FILE_ACTION_ADDED:
                                     return deliver(name, ChangeType::added);
                                   case p::FILE_ACTION_REMOVED:
                                     return deliver(name, ChangeType::removed);
                                   case p::FILE_ACTION_MODIFIED:
                                     return deliver(name, ChangeType::modified);
                                   // A rename reaches subscribers of the new name as a removal,
                                   // while the record of the old name falls to default. Moving tmp
                                   // onto a.ini tells the subscriber of a.ini "removed" and a
                                   // subscriber of tmp nothing.
                                   case p::FILE_ACTION_RENAMED_NEW_NAME:
                                     return deliver(name, ChangeType::removed);
                                   default:
                                     return;
                                 }
                               });
  }
  // The next read reuses buffer_, so it may start only after the records have been walked.
  if (!cancelled()) queueChanges(reopened);
}

void FileChangeWatcher::deliver(std::wstring_view file_name, ChangeType type) {
  for (auto& item : subscriptions_)
    if (settings::equal_no_case(item.file_name, file_name)) item.dispatcher->submit(type);
}

std::wstring FileChangeWatcher::joined_names() {
  std::lock_guard guard(runtime_lock_);
  std::wstring joined;
  for (const auto& item : subscriptions_) {
    if (!joined.empty()) joined += L", ";
    joined += item.file_name;
  }
  return joined;
}

void FileChangeWatcher::watchParent(bool after_failed_start) {
  // Mended: a status error of the search ended the watch silently; it now retries.
  try {
    watchParentChecked(after_failed_start);
  } catch (const fs::filesystem_error& exception) {
    log::Stream(log::level::warning, QEL_SITE) << exception << "parent search for " << directory_ << " failed";
    // The search can fail while an ancestor is open, and the retry must open directory_ itself.
    close_directory();
    schedule_retry(kRetrySeconds);
  }
}

// Opens the nearest existing ancestor and waits for a change among its sub-folders. If the folder
// itself turns out to exist, it goes straight back to reading it.
void FileChangeWatcher::watchParentChecked(bool after_failed_start) {
  std::wstring ancestor = nearest_existing(directory_);
  for (;;) {
    const bool opened = open_directory(ancestor);
    if (!opened && ancestor == root_of(directory_)) {
      log::Stream(log::level::error, QEL_SITE)
          << "couldn't open any parent directory of path " << directory_
          << ". FileChangeWatcher won't be watching changes in files " << joined_names();
      return schedule_retry(kRootRetrySeconds);
    }
    if (opened && ancestor == trimmed(directory_)) {
      // Mended: after a read that could not start, finding the folder again would start over at
      // once, without end; that case waits like the other failures.
      if (after_failed_start) {
        close_directory();
        return schedule_retry(kRetrySeconds);
      }
      // The handle already refers to directory_, so queueChanges doesn't open it again. The
      // listing picks up files created before the read starts.
      return queueChanges(true);
    }
    // The comma expression resets the event and then starts the read, and runs only if the open
    // succeeded. The filter covers folder names alone, so file changes in the ancestor don't wake
    // the wait.
    if (!opened || (p::ResetEvent(event_),
                    !p::ReadDirectoryChangesW(directory_handle_, buffer_.data(), static_cast<p::DWORD>(buffer_.size()),
                                              0, p::FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped_, nullptr))) {
      close_directory();
      log::Stream(log::level::warning, QEL_SITE)
          << "couldn't start watching parent path " << ancestor << " of path " << directory_
          << ". FileChangeWatcher won't be watching changes in files " << joined_names();
      return schedule_retry(kRetrySeconds);
    }
    // A folder created between the search and the start of the read gives no signal, so the search
    // is repeated now that the read runs. If /base was being watched and /base/x has appeared
    // meanwhile, the loop moves on to /base/x.
    const std::wstring again = nearest_existing(directory_);
    if (again == ancestor) break;
    p::CancelIoEx(directory_handle_, &overlapped_);
    ancestor = again;
  }
  std::shared_ptr<tasklib::detail::task_with_wait_object_base<void>> task;
  tasklib::make_wait_object_task(task, tasks_, global_processor(), event_, tasklib::no_timeout,
                                 "qel::settings_accessor::FileChangeWatcher::watchParent", [this](bool timed_out) {
                                   if (cancelled() || timed_out) return;
                                   p::ResetEvent(event_);
                                   close_directory();
                                   // Any folder change in the ancestor leads here, related or not.
                                   // If directory_ still can't be opened, queueChanges returns to
                                   // watchParent, which then starts from the deepest level that
                                   // exists by now.
                                   if (!cancelled()) queueChanges(true);
                                 });
}

void FileChangeWatcher::schedule_retry(std::int64_t seconds) {
  // An installed hook replaces the scheduling altogether, so no retry task is made.
  if (const auto hook = current_hooks().retry_scheduled) return hook(seconds);
  // Compared before multiplying, so a large number of seconds becomes no_timeout instead of
  // overflowing; 10 seconds gives 10000000.
  const std::int64_t microseconds = seconds > tasklib::no_timeout / 1000000 ? tasklib::no_timeout : seconds * 1000000;
  tasklib::task<void> task;
  tasklib::make_scheduled_task(
      task, tasks_, tasklib::get_task_scheduler(), "qel::settings_accessor::FileChangeWatcher::schedule_retry",
      [this] {
        if (cancelled()) tasklib::detail::throw_canceled();
        queueChanges(true);
      },
      tasklib::get_tasks_core_module()->low_priority_task_processor(), microseconds, 0);
}

void FileChangeWatcher::stop() {
  std::lock_guard guard(watch_lock_);
  if (!tasks_) return;
  if (started_) log::Stream(log::level::info, QEL_SITE) << "watch task termination for " << directory_ << " requested";
  // The loop's tasks don't take watch_lock_, so waiting for them while holding it can't deadlock.
  // The handle is touched only afterwards, when no task can still be using it.
  tasklib::task_container::cancel_and_wait(tasks_, tasklib::no_timeout);
  tasks_.reset();
  if (directory_handle_ != p::INVALID_HANDLE_VALUE) {
    p::CancelIoEx(directory_handle_, &overlapped_);
    close_directory();
  }
  if (started_) {
    log::Stream(log::level::info, QEL_SITE) << "watch task for " << directory_ << " gracefully terminated";
    started_ = false;
  }
}

callback_dispatcher::callback_dispatcher(FileChangeWatcher::Callback callback)
    : callback_(std::move(callback)), tasks_(std::make_shared<tasklib::task_container>("callback_dispatcher")) {}

callback_dispatcher::~callback_dispatcher() { tasklib::task_container::cancel_and_wait(tasks_, tasklib::no_timeout); }

void callback_dispatcher::call(FileChangeWatcher::ChangeType type) {
  guarded_callback(type, [&] { callback_(type); });
}

void callback_dispatcher::submit(FileChangeWatcher::ChangeType type) {
  if (type == FileChangeWatcher::ChangeType::modified) {
    std::lock_guard guard(lock_);
    // With a wait in progress it is enough to set the flag, which the waiting task checks when it
    // wakes. While the callback runs, a new wait is scheduled instead, because the running call
    // may have looked at the file before this change.
    if (state_.waits < 1 || state_.running)
      schedule(type);
    else
      state_.modified_again = true;
    return;
  }
  {
    std::lock_guard guard(lock_);
    // The waiting modification is dropped in favour of this change, and clearing the state lets
    // the next modification start a fresh wait.
    if (state_.waits != 0)
      if (auto waiting = pending_.lock()) waiting->cancel();
    state_.waits = 0;
    state_.modified_again = false;
  }
  auto body = [this, type] {
    if (cancelled()) tasklib::detail::throw_canceled();
    call(type);
  };
  auto task = tasklib::detail::make_task_object<tasklib::detail::task_with_proc<void, decltype(body)>>(
      "qel::settings_accessor::callback_dispatcher::submit", std::move(body));
  // Puts the task in tasks_, so the destructor waits for it too. Each change is a task of its own,
  // so two submitted in a row may be told in either order.
  task->set_task_container(tasks_->get_low_level_container());
  delivery_processor()->Submit(task, false);
}

void callback_dispatcher::schedule(FileChangeWatcher::ChangeType type) {
  tasklib::task<void> task;
  tasklib::make_scheduled_task(
      task, tasks_, tasklib::get_task_scheduler(), "qel::settings_accessor::callback_dispatcher::schedule",
      [this, type] {
        if (cancelled()) tasklib::detail::throw_canceled();
        {
          std::lock_guard guard(lock_);
          // The first wait sets waits to 1. If more modifications come during each wait, the task
          // renews itself at 1 and at 2, and at 3 it makes the call: with 2000 microseconds per
          // wait, about 6000 after the first modification.
          if (state_.modified_again && state_.waits < 3) {
            state_.modified_again = false;
            schedule(type);
            return;
          }
          // Both fields change under one lock, so submit sees either a waiting call or a running
          // one. The callback itself runs without lock_, which leaves submit free to proceed.
          state_.running = true;
          state_.waits = 0;
        }
        call(type);
        std::lock_guard guard(lock_);
        state_.running = false;
      },
      delivery_processor(), modified_delay_microseconds(), 1);
  // Kept so that submit can cancel the wait when another kind of change arrives.
  pending_.assign(task.object());
  ++state_.waits;
}

}  // namespace qel::settings_accessor
