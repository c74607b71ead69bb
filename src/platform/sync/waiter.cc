// The layer's waiter: one thread for every armed thread-pool wait, callbacks on callback threads.
#include "platform/sync/waiter.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/detail/posix.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/named_mutex.h"
#include "platform/synchapi.h"
#include "platform/thread_start.h"
#include "platform/winerror.h"

namespace qel::platform::detail {

// Named outside an anonymous namespace: waiter_access, a friend of wait_entry, uses them.
struct due_callback {
  std::shared_ptr<wait_entry> entry;
  DWORD result;
};

// Guarded by wait_lock(); never destroyed, since callbacks may run during static destruction.
struct waiter_state {
  wait_block block;  // the waiter thread's wake-up, known to every armed object
  bool started = false;
  std::vector<std::shared_ptr<wait_entry>> armed;
  std::deque<due_callback> due;
  std::condition_variable work;  // idle callback threads wait here
  unsigned threads = 0;          // callback threads alive
  unsigned idle = 0;             // idle callback threads not yet handed a callback
  unsigned handed = 0;           // hand-overs not yet taken by an idle thread
  // Callback threads back from a callback and on their way to the due callbacks, and the due
  // callbacks left to them (at most one each): such a thread takes the next one without a wake,
  // so none is started for it. What it does on the way (signal an event, release the entry)
  // runs no code of the callback's owner and cannot block.
  unsigned returning = 0;
  unsigned promised = 0;
};

#if QEL_TEST_HOOKS
std::atomic<const waiter_moments*> g_waiter_moments{nullptr};
#endif

namespace {
void tell_returning() {
#if QEL_TEST_HOOKS
  if (const waiter_moments* moments = g_waiter_moments.load(std::memory_order_acquire))
    if (moments->returning != nullptr) moments->returning();
#endif
}
void tell_made_due([[maybe_unused]] bool started_thread) {
#if QEL_TEST_HOOKS
  if (const waiter_moments* moments = g_waiter_moments.load(std::memory_order_acquire))
    if (moments->made_due != nullptr) moments->made_due(started_thread);
#endif
}
}  // namespace

waiter_state& the_waiter() {
  static auto* state = new waiter_state;
  return *state;
}

struct waiter_access {
  using clock = wait_entry::clock;

  // Takes the entry out of the armed list; its object stays with it.
  static void unarm(waiter_state& w, wait_entry& e) {
    if (!e.status_.armed) return;
    e.status_.armed = false;
    e.object_->remove_waiter(&w.block);
    w.armed.erase(std::find_if(w.armed.begin(), w.armed.end(), [&](const auto& p) { return p.get() == &e; }));
  }

  static void put_armed(waiter_state& w, const std::shared_ptr<wait_entry>& entry) {
    entry->status_.armed = true;
    entry->object_->add_waiter(&w.block);
    w.armed.push_back(entry);
    w.block.wake.notify_one();
  }

  // Whether the thread was started.
  static bool start_callback_thread(waiter_state& w) {
    try {
      start_thread(callback_loop).detach();
      ++w.threads;
      return true;
    } catch (const std::system_error&) {
      return false;  // the callback stays due; a callback thread that returns takes it
    }
  }

  static void make_due(waiter_state& w, const std::shared_ptr<wait_entry>& entry, DWORD result) {
    w.due.push_back({entry, result});
    ++entry->status_.pending;
    bool started = false;
    if (w.idle > 0) {
      --w.idle;
      ++w.handed;
      w.work.notify_one();
    } else if (w.promised < w.returning) {
      ++w.promised;
    } else if (w.threads < max_callback_threads) {
      started = start_callback_thread(w);
    }
    tell_made_due(started);
  }

  static void waiter_loop() {
    ::pthread_setname_np(::pthread_self(), "qel waiter");
    waiter_state& w = the_waiter();
    std::unique_lock lock(wait_lock());
    std::vector<std::shared_ptr<waitable>> released;
    for (;;) {
      const auto now = clock::now();
      std::optional<clock::time_point> next;
      for (std::size_t i = 0; i < w.armed.size();) {
        wait_entry& e = *w.armed[i];
        // A repeating wait fires again once its callback has returned.
        if (e.repeating_ && (e.status_.pending > 0 || !e.status_.running.empty())) {
          ++i;
          continue;
        }
        const wait_state s = e.object_->state();
        DWORD result = WAIT_TIMEOUT;
        if (s != wait_state::not_signalled) {
          e.object_->acquire();
          result = s == wait_state::abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
        } else if (!e.deadline_ || *e.deadline_ > now) {
          if (e.deadline_ && (!next || *e.deadline_ < *next)) next = e.deadline_;
          ++i;
          continue;
        }
        auto entry = w.armed[i];
        if (entry->repeating_) {
          entry->deadline_.reset();
          if (entry->period_) entry->deadline_ = now + *entry->period_;
          ++i;
        } else {
          unarm(w, e);
          // Its object may be the last reference: released without the lock.
          released.push_back(std::move(entry->object_));
        }
        make_due(w, entry, result);
      }
      if (!released.empty()) {
        lock.unlock();
        released.clear();
        lock.lock();
        continue;  // a change while unlocked woke nobody: look again
      }
      if (next)
        w.block.wake.wait_until(lock, *next);
      else
        w.block.wake.wait(lock);
    }
  }

  static void callback_loop() {
    ::pthread_setname_np(::pthread_self(), "qel wait cb");
    const DWORD self = GetCurrentThreadId();
    waiter_state& w = the_waiter();
    std::unique_lock lock(wait_lock());
    for (;;) {
      if (w.due.empty()) {
        if (w.threads > kept_callback_threads) {
          --w.threads;
          return;
        }
        ++w.idle;
        w.work.wait(lock, [&] { return w.handed > 0; });
        --w.handed;
        continue;
      }
      due_callback call = std::move(w.due.front());
      w.due.pop_front();
      wait_entry& e = *call.entry;
      --e.status_.pending;
      e.status_.running.push_back(self);
      lock.unlock();
      e.callback_(call.result);
      lock.lock();
      ++w.returning;
      e.status_.running.erase(std::find(e.status_.running.begin(), e.status_.running.end(), self));
      e.idle_.notify_all();
      if (e.repeating_ && e.status_.armed) w.block.wake.notify_one();  // it may fire again
      if (e.completion_event_ != nullptr && e.status_.running.empty()) {
        HANDLE event = std::exchange(e.completion_event_, nullptr);
        lock.unlock();
        SetEvent(event);
        lock.lock();
      }
      // This may be the last reference: the entry and its callback's captures go without the lock.
      lock.unlock();
      tell_returning();
      call.entry.reset();
      lock.lock();
      --w.returning;
      if (w.promised > 0) --w.promised;  // the front callback is this thread's now
    }
  }

  // A forked child has none of the parent's threads: its first arming starts its own.
  static void forget_threads_in_child() {
    waiter_state& w = the_waiter();
    w.started = false;
    w.threads = w.idle = w.handed = w.returning = w.promised = 0;
  }

  static bool arm(const std::shared_ptr<wait_entry>& entry, std::shared_ptr<waitable> object,
                  std::optional<clock::time_point> deadline, bool repeating) {
    std::shared_ptr<waitable> previous;
    std::lock_guard guard(wait_lock());
    waiter_state& w = the_waiter();
    if (!w.started) {
      try {
        start_thread(waiter_loop).detach();
      } catch (const std::system_error&) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
      }
      static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, forget_threads_in_child) == 0;
      (void)fork_handler;
      w.started = true;
    }
    unarm(w, *entry);
    previous = std::exchange(entry->object_, std::move(object));
    entry->deadline_ = deadline;
    entry->repeating_ = repeating;
    entry->period_.reset();
    if (deadline) entry->period_ = std::max(clock::duration::zero(), *deadline - clock::now());
    put_armed(w, entry);
    return true;  // `previous` is released after the guard (declared before it)
  }

  static void disarm(const std::shared_ptr<wait_entry>& entry) {
    std::shared_ptr<waitable> previous;
    std::lock_guard guard(wait_lock());
    unarm(the_waiter(), *entry);
    previous = std::move(entry->object_);
  }

  static void drop_pending(const std::shared_ptr<wait_entry>& entry) {
    std::vector<due_callback> dropped;  // released after the guard
    std::lock_guard guard(wait_lock());
    auto& due = the_waiter().due;
    for (auto it = due.begin(); it != due.end();) {
      if (it->entry == entry) {
        dropped.push_back(std::move(*it));
        it = due.erase(it);
        --entry->status_.pending;
      } else {
        ++it;
      }
    }
    entry->idle_.notify_all();
  }

  static void wait_for(const std::shared_ptr<wait_entry>& entry) {
    const DWORD self = GetCurrentThreadId();
    std::unique_lock lock(wait_lock());
    entry->idle_.wait(lock, [&] {
      const auto& running = entry->status_.running;
      return entry->status_.pending == 0 &&
             std::all_of(running.begin(), running.end(), [&](DWORD tid) { return tid == self; });
    });
  }

  static bool running(const std::shared_ptr<wait_entry>& entry) {
    std::lock_guard guard(wait_lock());
    return !entry->status_.running.empty();
  }

  static void set_event_at_end(const std::shared_ptr<wait_entry>& entry, HANDLE event) {
    {
      std::lock_guard guard(wait_lock());
      if (!entry->status_.running.empty()) {
        entry->completion_event_ = event;
        return;
      }
    }
    SetEvent(event);
  }

  static wait_entry::status status(const std::shared_ptr<wait_entry>& entry) {
    std::lock_guard guard(wait_lock());
    return entry->status_;
  }
};

std::shared_ptr<waitable> waiter_object_of(HANDLE handle) {
  if (named_mutex_of(handle)) return fail_with(ERROR_NOT_SUPPORTED), nullptr;
  return lookup_as<waitable>(handle);
}

bool arm_wait(const std::shared_ptr<wait_entry>& entry, std::shared_ptr<waitable> object,
              std::optional<wait_entry::clock::time_point> deadline, bool repeating) {
  return waiter_access::arm(entry, std::move(object), deadline, repeating);
}
void disarm_wait(const std::shared_ptr<wait_entry>& entry) { waiter_access::disarm(entry); }
void drop_pending_callbacks(const std::shared_ptr<wait_entry>& entry) { waiter_access::drop_pending(entry); }
void wait_for_callbacks(const std::shared_ptr<wait_entry>& entry) { waiter_access::wait_for(entry); }
bool callbacks_running(const std::shared_ptr<wait_entry>& entry) { return waiter_access::running(entry); }
void set_event_when_callbacks_end(const std::shared_ptr<wait_entry>& entry, HANDLE event) {
  waiter_access::set_event_at_end(entry, event);
}
wait_entry::status wait_status(const std::shared_ptr<wait_entry>& entry) { return waiter_access::status(entry); }

}  // namespace qel::platform::detail
