// The threads that serve local RPC connections (see server_pool.h).
#include "platform/rpc/server_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/detail/adaptive_mutex.h"
#include "platform/rpc/threads.h"

namespace qel::platform::rpc::pool {
namespace {

constexpr std::uint64_t kJobsTag = 0;
constexpr std::uint64_t kTimerTag = 1;
constexpr std::uint64_t kWritersTag = 2;
// A free thread that has had nothing to do for this long leaves, unless it is one of the few
// kept for the next calls.
std::atomic<int> idle_leave_ms{static_cast<int>(std::chrono::milliseconds(kIdleLeave).count())};  // tests shorten it
constexpr std::size_t kKeptFree = 2;

struct pool_state {
  int set = -1;
  int jobs = -1;     // eventfd (semaphore): one count per job waiting
  int timer = -1;    // timerfd at the earliest wake
  int writers = -1;  // epoll set of the sockets waiting to send (one-shot), itself in `set`
  event_handler ready = nullptr;
  due_handler due = nullptr;
  writable_handler writable = nullptr;

  detail::adaptive_mutex lock;  // work, the making of the set
  std::deque<std::function<void()>> work;

  detail::adaptive_mutex timer_lock;  // wakes, wake_of, the timer's setting
  std::set<std::pair<clock::time_point, std::uint64_t>> wakes;
  std::map<std::uint64_t, clock::time_point> wake_of;

  // Counted without a lock, on a cache line of their own (the last): every call commits and
  // uncommits its thread.
  alignas(64) std::atomic<std::size_t> free{0};  // threads not committed
  std::atomic<std::size_t> threads{0};
};

pool_state& serving() {
  static auto* made = new pool_state;  // never destroyed: its threads outlive every static
  return *made;
}

thread_local bool t_serving = false;
thread_local unsigned t_commits = 0;
thread_local bool t_reader_committed = false;

bool add_to_set(int set, int fd, std::uint64_t tag) {
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = tag;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest) == 0;
}

bool make_set(pool_state& p) {
  p.set = ::epoll_create1(EPOLL_CLOEXEC);
  p.jobs = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  p.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p.writers = ::epoll_create1(EPOLL_CLOEXEC);
  if (p.set >= 0 && p.jobs >= 0 && p.timer >= 0 && p.writers >= 0 && add_to_set(p.set, p.jobs, kJobsTag) &&
      add_to_set(p.set, p.timer, kTimerTag) && add_to_set(p.set, p.writers, kWritersTag))
    return true;
  for (int* fd : {&p.set, &p.jobs, &p.timer, &p.writers}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  return false;
}

// The timer at the earliest wake, or stopped (timer_lock held). steady_clock counts on
// CLOCK_MONOTONIC; a time that has passed fires at once (zero would stop the timer).
void set_timer(pool_state& p) {
  itimerspec setting{};
  if (!p.wakes.empty()) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(p.wakes.begin()->first.time_since_epoch());
    const long long ns = std::max<long long>(since.count(), 1);
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(p.timer, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void run_job(pool_state& p) {
  std::uint64_t token = 0;
  if (::read(p.jobs, &token, sizeof token) != sizeof token) return;  // another thread took it
  std::function<void()> job;
  {
    std::lock_guard guard(p.lock);
    if (p.work.empty()) return;
    job = std::move(p.work.front());
    p.work.pop_front();
  }
  job();
}

void run_due(pool_state& p) {
  std::uint64_t expirations = 0;
  if (::read(p.timer, &expirations, sizeof expirations) != sizeof expirations) return;
  std::vector<std::uint64_t> due;
  {
    std::lock_guard guard(p.timer_lock);
    const auto now = clock::now();
    while (!p.wakes.empty() && p.wakes.begin()->first <= now) {
      due.push_back(p.wakes.begin()->second);
      p.wake_of.erase(p.wakes.begin()->second);
      p.wakes.erase(p.wakes.begin());
    }
    set_timer(p);
  }
  for (const std::uint64_t key : due) p.due(key);
}

// A socket of the writers' set is ready: its handler runs (another thread may have taken it).
void run_writable(pool_state& p) {
  epoll_event event{};
  if (::epoll_wait(p.writers, &event, 1, 0) == 1) p.writable(event.data.u64);
}

bool leave_when_idle(pool_state& p) {
  std::size_t free = p.free.load();
  do {
    if (free <= kKeptFree) return false;
  } while (!p.free.compare_exchange_weak(free, free - 1));
  p.threads.fetch_sub(1);
  return true;
}

void serve_loop() {
  auto& p = serving();
  t_serving = true;
  for (;;) {
    epoll_event event{};
    const int ready = ::epoll_wait(p.set, &event, 1, idle_leave_ms.load(std::memory_order_relaxed));
    if (ready < 0) continue;  // EINTR: the set itself stays valid
    if (ready == 0) {
      if (leave_when_idle(p)) return;
      continue;
    }
    if (event.data.u64 == kJobsTag)
      run_job(p);
    else if (event.data.u64 == kTimerTag)
      run_due(p);
    else if (event.data.u64 == kWritersTag)
      run_writable(p);
    else
      p.ready(event.data.u64);
  }
}

}  // namespace

bool start(event_handler ready, due_handler due, writable_handler writable) {
  auto& p = serving();
  std::lock_guard guard(p.lock);
  if (p.set < 0 && !make_set(p)) return false;
  if (p.ready == nullptr) {  // before any thread reads them
    p.ready = ready;
    p.due = due;
    p.writable = writable;
  }
  if (p.threads.load() > 0) return true;
  p.threads.fetch_add(1);
  p.free.fetch_add(1);
  if (start_detached_thread(serve_loop)) return true;
  p.threads.fetch_sub(1);
  p.free.fetch_sub(1);
  return false;
}

int epoll_set() { return serving().set; }

void watch_writable(int socket, std::uint64_t key) {
  epoll_event interest{};
  interest.events = EPOLLOUT | EPOLLONESHOT;
  interest.data.u64 = key;
  const int writers = serving().writers;
  if (::epoll_ctl(writers, EPOLL_CTL_MOD, socket, &interest) != 0 && errno == ENOENT)
    ::epoll_ctl(writers, EPOLL_CTL_ADD, socket, &interest);
}

bool commit() {
  if (!t_serving) return true;
  if (t_commits > 0) {
    ++t_commits;
    return true;
  }
  auto& p = serving();
  for (std::size_t free = p.free.load(); free > 1;) {
    if (p.free.compare_exchange_weak(free, free - 1)) {
      ++t_commits;
      return true;
    }
  }
  // The last free thread: a new one takes its place among the free (the count stays).
  p.threads.fetch_add(1);
  if (start_detached_thread(serve_loop)) {
    ++t_commits;
    return true;
  }
  p.threads.fetch_sub(1);
  return false;
}

void uncommit() {
  if (!t_serving || t_commits == 0 || --t_commits > 0) return;
  serving().free.fetch_add(1);
}

bool commit_reader() {
  if (t_reader_committed) return true;
  t_reader_committed = commit();
  return t_reader_committed;
}

void release_reader() {
  if (std::exchange(t_reader_committed, false)) uncommit();
}

void post(std::function<void()> job) {
  auto& p = serving();
  {
    std::lock_guard guard(p.lock);
    p.work.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(p.jobs, &one, sizeof one);
}

void look_at_by(std::uint64_t key, clock::time_point when) {
  auto& p = serving();
  std::lock_guard guard(p.timer_lock);
  if (const auto found = p.wake_of.find(key); found != p.wake_of.end()) {
    if (found->second <= when) return;
    p.wakes.erase({found->second, key});
    found->second = when;
  } else {
    p.wake_of.emplace(key, when);
  }
  const bool earliest = p.wakes.empty() || when < p.wakes.begin()->first;
  p.wakes.emplace(when, key);
  if (earliest) set_timer(p);
}

void forget(std::uint64_t key) {
  auto& p = serving();
  std::lock_guard guard(p.timer_lock);
  const auto found = p.wake_of.find(key);
  if (found == p.wake_of.end()) return;
  p.wakes.erase({found->second, key});
  p.wake_of.erase(found);
}

std::size_t threads() { return serving().threads.load(); }

void set_idle_leave(std::chrono::milliseconds after) { idle_leave_ms.store(static_cast<int>(after.count())); }

}  // namespace qel::platform::rpc::pool
