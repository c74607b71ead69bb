#include "tasklib/tasks/runnable.h"

#include <cxxabi.h>

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/levels.h"
#include "log/log_client.h"
#include "mi/version_check.h"
#include "perfstats/perfstats.h"
#include "platform/processthreadsapi.h"
#include "platform/profileapi.h"
#include "platform/securitybaseapi.h"
#include "platform/sysinfoapi.h"
#include "root/deadline.h"
#include "root/exceptions.h"
#include "root/handles.h"
#include "tasklib/performance_logger.h"
#include "tasklib/testing/run_samples.h"

namespace qel::tasklib {
namespace {

// Runs one step of a run; any exception but a thread cancellation's forced unwinding (which must
// pass on) goes to `on_failure`, inside the catch so that it can take the current exception.
template <typename Step, typename OnFailure>
void guarded_step(Step&& step, OnFailure&& on_failure) {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    on_failure();
  }
}

#define QEL_SITE QEL_LOG_SITE("tasks", "4FBAB165")

constexpr std::uint32_t kLogExceptionDataLongevity = 200;
constexpr platform::DWORD kTokenUserBufferSize = 84;

using log_exception_singleton = lifetime::basic_singleton<runnable::LogExceptionFunctionData,
                                                          lifetime::const_longevity_traits<kLogExceptionDataLongevity>>;
using provider_singleton =
    lifetime::basic_singleton<atomic_shared_ptr<hw_breakpoints_provider_ifc>,
                              lifetime::const_longevity_traits<lifetime::longevity::hardware_breakpoint_provider>>;

std::atomic<bool> g_impersonation_reported{false};

// The processor clock for the run reports; NaN when the machine does not tell it.
double processor_frequency() {
  try {
    return perfstats::cpu_frequency();
  } catch (const std::exception&) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// The user SID of a token, read into the fixed buffer the check uses.
void read_token_user(platform::HANDLE token, unsigned char (&buffer)[kTokenUserBufferSize]) {
  platform::DWORD length = 0;
  if (!platform::GetTokenInformation(token, platform::TokenUser, buffer, kTokenUserBufferSize, &length))
    exceptions::throw_last_error("GetTokenInformation TokenUser failed");
}

bool impersonates_own_user(platform::HANDLE thread_token) {
  platform::HANDLE process_token = nullptr;
  platform::OpenProcessToken(platform::GetCurrentProcess(), platform::READ_CONTROL | platform::TOKEN_QUERY,
                             &process_token);
  const handles::kernel_handle process_holder(process_token);
  alignas(8) unsigned char thread_user[kTokenUserBufferSize];
  alignas(8) unsigned char process_user[kTokenUserBufferSize];
  read_token_user(thread_token, thread_user);
  read_token_user(process_token, process_user);
  return platform::EqualSid(reinterpret_cast<platform::TOKEN_USER*>(thread_user)->User.Sid,
                            reinterpret_cast<platform::TOKEN_USER*>(process_user)->User.Sid) != 0;
}

}  // namespace

const char* runnable_kind_text(runnable_kind kind) {
  switch (kind) {
    case runnable_kind::unspecified:
      return "Unspecified runnable";
    case runnable_kind::thread:
      return "thread";
    case runnable_kind::task:
      return "task";
  }
  return "Unknown runnable";
}

#if QEL_TEST_HOOKS
namespace {
std::atomic<std::uint64_t> g_run_samples{0};
}  // namespace

namespace testing {
std::uint64_t run_samples_taken() { return g_run_samples.load(); }
}  // namespace testing
#endif

run_sample take_run_sample() {
#if QEL_TEST_HOOKS
  g_run_samples.fetch_add(1);
#endif
  run_sample sample;
  sample.wall_ns = root::steady_nanoseconds();
  platform::FILETIME creation{}, exit{}, kernel{}, user{};
  if (platform::GetThreadTimes(platform::GetCurrentThread(), &creation, &exit, &kernel, &user)) {
    sample.kernel = platform::filetime_to_u64(kernel);
    sample.user = platform::filetime_to_u64(user);
    sample.valid = true;
  }
  return sample;
}

bool is_thread_impersonating() {
  platform::HANDLE token = nullptr;
  if (!platform::OpenThreadToken(platform::GetCurrentThread(), platform::TOKEN_QUERY, platform::FALSE, &token))
    return false;
  platform::CloseHandle(token);
  return true;
}

namespace detail {

constinit thread_local impersonation_look t_impersonation_look;

bool look_at_impersonation(platform::DWORD changes) {
  t_impersonation_look = {changes, true, is_thread_impersonating()};
  return t_impersonation_look.impersonating;
}

}  // namespace detail

namespace detail {

std::string clean_name(std::string name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    if (name.compare(at, 6, "struct") == 0) {
      at += 6;
    } else if (name.compare(at, 5, "class") == 0) {
      at += 5;
    } else if (name.compare(at, 2, "::") == 0) {
      cleaned.push_back('.');
      at += 2;
    } else {
      cleaned.push_back(name[at++]);
    }
  }
  return cleaned;
}

std::string leftover_impersonation_text(bool self_impersonated, const std::string& name) {
  std::string text = "Still Impersonated";
  if (self_impersonated) text += " (self-impersonated)";
  const std::string cleaned = clean_name(name);
  if (!cleaned.empty()) text += "-" + cleaned;
  return text;
}

}  // namespace detail

// The run's performance record: stamps taken at the start, reported at the end to the
// performance logger when there is one. Made on every run, so only its flags are set at once: the
// stamps are written when taken and read only then (zeroing the whole record was a string store
// per run).
struct runnable::performance_record {
  performance_record() {}
  bool measured = false;
  bool body_entered = false;
  bool stamps_taken = false;
  platform::FILETIME start_time;  // these three with stamps_taken
  platform::LARGE_INTEGER counter_start;
  platform::ULONGLONG cycles_start;
  // The thread's figures around the body, for the run statistics: made for a sampled run.
  struct body_samples {
    run_sample start;
    run_sample end;
  };
  std::optional<body_samples> body;
};

runnable::LogExceptionFunctionData& runnable::GetLogExceptionFunctionData() {
  return log_exception_singleton::instance();
}

runnable::runnable(runnable_kind kind, std::shared_ptr<ended_state_ifc> ended_state, std::string&& name)
    : kind_(kind),
      named_(!name.empty()),
      ended_state_made_(ended_state != nullptr),
      first_name_(std::move(name)),
      ended_state_(std::move(ended_state)) {
  // Made by the first runnable; the others only look (a failed or ended one is asked again, which
  // throws as it did for the first).
  if (!log_exception_singleton::is_alive()) GetLogExceptionFunctionData();
}

runnable::~runnable() {
  if (observed_.load() != 0 || !first_exception_) return;
  try {
    std::rethrow_exception(first_exception_);
  } catch (const canceled_exception&) {
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, report_text(": failed without a caller check.").c_str());
  } catch (...) {
  }
}

std::string runnable::report_text(const char* ending) const {
  const std::string current = name();
  if (current.empty()) return std::string("Unnamed ") + runnable_kind_text(kind_) + ending;
  return std::string(runnable_kind_text(kind_)) + " " + current + ending;
}

std::string runnable::name() const {
  if (!renamed_.load(std::memory_order_acquire)) return first_name_;
  std::lock_guard guard(lock_);
  return *name_;
}

void runnable::copy_name(std::string& name) const {
  if (!renamed_.load(std::memory_order_acquire)) {
    name.assign(first_name_);
    return;
  }
  std::lock_guard guard(lock_);
  name.assign(*name_);
}

bool runnable::copy_renamed_name_unless_same(std::string& name) const {
  std::lock_guard guard(lock_);
  if (name == *name_) return false;
  name.assign(*name_);
  return true;
}

void runnable::rename(std::string name) {
  std::lock_guard guard(lock_);
  set_name_NoLock(std::move(name));
  named_.store(!name_->empty(), std::memory_order_release);
}

void runnable::set_name_NoLock(std::string name) {
  if (name_)
    *name_ = std::move(name);
  else
    name_ = std::make_unique<std::string>(std::move(name));
  renamed_.store(true, std::memory_order_release);
}

// The steps of a run, inline in it: a worker runs them for every task.
[[gnu::always_inline]] inline void runnable::finish_run(std::shared_ptr<runnable>& self, bool signal_end) {
  running_.store(0, std::memory_order_release);
  after_run(self);
  if (!self || !signal_end) return;
  const std::shared_ptr<ended_state_ifc> ended = ended_state();
  self.reset();
  ended->signal();
}

// Typed exceptions (every C++ exception on Linux) end the sequence and are stored; a thread
// cancellation's forced unwinding passes on, and hardware faults never become exceptions here:
// they reach the crash guard.
[[gnu::always_inline]] inline void runnable::run_guarded(performance_record& record) {
  try {
    inner_sequence(record);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    store_caught(std::current_exception());
  }
}

[[gnu::always_inline]] inline void runnable::inner_sequence(performance_record& record) {
  // Released when the sequence ends, also by a thread cancellation's unwinding.
  const std::shared_ptr<keep_registered> cookie = register_cancellation_callback();
  record.body_entered = true;
  const std::uint32_t flags = get_run_flags();
  // The thread's times cost a system call at each end: sampled only for whoever reads them.
  const bool sampled = record.stamps_taken || run_times_measured();
  if (sampled) record.body.emplace().start = take_run_sample();
  const auto store = [this] { store_caught(std::current_exception()); };
  const auto dump = [] { exceptions::raise_exception_dump(nullptr); };
  guarded_step(
      [this] {
        on_before_body();
        run_body();
      },
      store);
  guarded_step([this] { on_after_body(); }, store);
  guarded_step(
      [&] {
        if (sampled) {
          record.body->end = take_run_sample();
          add_run(record.body->start, record.body->end);
        } else {
          count_run();
        }
      },
      dump);
  guarded_step([&] { check_impersonation(flags); }, dump);
}

void runnable::run(bool signal_end) {
  if (started_.exchange(1) != 0) return;
  if (!named_.load(std::memory_order_acquire)) ensure_name();
  std::shared_ptr<runnable> self = shared_from_this();
  run_started(self, signal_end);
}

void runnable::run_lent(std::shared_ptr<runnable>& self, bool signal_end) {
  if (started_.exchange(1) != 0) return;
  if (!named_.load(std::memory_order_acquire)) ensure_name();
  run_started(self, signal_end);
}

void runnable::run_started(std::shared_ptr<runnable>& self, bool signal_end) {
  keep_alive_.exchange(nullptr);  // the starter's reference goes here, outside the pointer lock
  try {
    before_run();
    running_.store(1, std::memory_order_release);
    performance_record record;
    if (!lifetime::impl::at_exit_actions::terminating()) {
      record.measured = true;
      // Only a logger reads the stamps (the cycles' is a system call): taken when one is set.
      record.stamps_taken = performance_logger::is_any_logger_set();
      if (record.stamps_taken) {
        platform::GetSystemTimeAsFileTime(&record.start_time);
        platform::QueryPerformanceCounter(&record.counter_start);
        platform::QueryThreadCycleTime(platform::GetCurrentThread(), &record.cycles_start);
      }
    }
    run_guarded(record);
    if (record.stamps_taken) close_performance_record(record);
  } catch (...) {
    finish_run(self, signal_end);
    throw;
  }
  finish_run(self, signal_end);
}

// A measured run whose body was entered goes to the logger of the performance-logger storage,
// when a host has set one; a run that began before the logger was set has no start stamps and
// is not reported (nor closed: the run asks for the stamps first).
void runnable::close_performance_record(const performance_record& record) {
  if (!record.measured || !record.body_entered || lifetime::impl::at_exit_actions::terminating()) return;
  const std::shared_ptr<performance_logger_ifc> logger = performance_logger::get_logger();
  if (!logger) return;
  platform::LARGE_INTEGER counter_end{};
  platform::QueryPerformanceCounter(&counter_end);
  platform::ULONGLONG cycles_end = 0;
  platform::QueryThreadCycleTime(platform::GetCurrentThread(), &cycles_end);
  const std::string run_name = name();
  if (run_name == task_queue_runner_name) return;
  const double counter_frequency = perfstats::qpc_frequency();
  const double wall = static_cast<double>(counter_end.QuadPart - record.counter_start.QuadPart) / counter_frequency;
  const double cpu = static_cast<double>(cycles_end - record.cycles_start) / processor_frequency();
  run_time_deltas deltas;
  const bool with_deltas =
      perfstats::ThreadStats::is_available() && record.body && record.body->start.valid && record.body->end.valid;
  if (with_deltas) {
    deltas.cycles = cycles_end - record.cycles_start;
    deltas.kernel_time = record.body->end.kernel - record.body->start.kernel;
    deltas.user_time = record.body->end.user - record.body->start.user;
    deltas.wall_time = record.body->end.wall_ns - record.body->start.wall_ns;
  }
  logger->report_run(kind_, run_name, record.start_time,
                     static_cast<double>(record.counter_start.QuadPart) / counter_frequency, wall, cpu,
                     with_deltas ? &deltas : nullptr);
}

void runnable::store_caught(std::exception_ptr exception) noexcept {
  try {
    set_exception(std::move(exception));
  } catch (...) {  // a report that fails does not end the run
  }
}

bool runnable::wait(std::int64_t microseconds) { return ended_state()->wait(microseconds); }

bool runnable::is_ended() {
  return follow_ended_state([this] { return ended_state(); }, [](ended_state_ifc& ended) { return ended.is_ended(); });
}

// Once made the pointer never changes: it is copied without the lock from then on.
std::shared_ptr<ended_state_ifc> runnable::ended_state() {
  if (ended_state_made_.load(std::memory_order_acquire)) return ended_state_;
  std::lock_guard guard(lock_);
  return ended_state_NoLock();
}

const std::shared_ptr<ended_state_ifc>& runnable::ended_state_NoLock() {
  if (!ended_state_) {
    ended_state_ = make_ended_state();
    ended_state_made_.store(true, std::memory_order_release);
  }
  return ended_state_;
}

std::shared_ptr<ended_state_ifc> runnable::make_ended_state() { return std::make_shared<detail::task_ended_state>(); }

run_statistics runnable::timing() {
  std::lock_guard guard(lock_);
  return {runs_.load(std::memory_order_relaxed), times_.kernel, times_.user, times_.wall};
}

void runnable::after_run(std::shared_ptr<runnable>&) {}

std::shared_ptr<keep_registered> runnable::register_cancellation_callback() { return {}; }

void runnable::check_impersonation(std::uint32_t flags) {
  if ((flags & 1) != 0) revert_leftover_impersonation(name());
}

void runnable::ensure_name() {
  if (named_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(lock_);
  if (current_name_NoLock().empty()) {
    set_name_NoLock(detail::clean_name(mi::detail::runtime_type_name(typeid(*this))));
  }
  named_.store(!current_name_NoLock().empty(), std::memory_order_release);
}

void runnable::set_exception(std::exception_ptr exception) {
  if (!first_exception_) first_exception_ = std::move(exception);
  report_exception(first_exception_);
}

void runnable::report_exception(std::exception_ptr exception) {
  LogExceptionFunctionData& data = GetLogExceptionFunctionData();
  std::lock_guard guard(data.lock);
  if (data.hook) {
    data.hook(*this, exception);
    return;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const canceled_exception&) {
  } catch (const std::exception& e) {
    log::LogException(log::level::info, QEL_SITE, e, report_text(": failed.").c_str());
  }
}

void runnable::add_run(const run_sample& start, const run_sample& end) {
  std::lock_guard guard(lock_);
  count_run();
  times_.kernel += end.kernel - start.kernel;
  times_.user += end.user - start.user;
  times_.wall += end.wall_ns - start.wall_ns;
}

void runnable::replace_timing(const run_statistics& statistics) {
  std::lock_guard guard(lock_);
  times_ = {statistics.kernel_time, statistics.user_time, statistics.wall_time};
  runs_.store(statistics.run_count, std::memory_order_relaxed);
}

void runnable::end_without_run() {
  started_.exchange(1);
  ended_state()->signal();
}

void runnable::revert_leftover_impersonation(const std::string& name) {
  platform::HANDLE token = nullptr;
  if (!platform::OpenThreadToken(platform::GetCurrentThread(), platform::READ_CONTROL | platform::TOKEN_QUERY,
                                 platform::FALSE, &token))
    return;
  // Reverted and closed every time, also when building the report fails.
  struct revert_and_close {
    platform::HANDLE token;
    ~revert_and_close() {
      platform::RevertToSelf();
      platform::CloseHandle(token);
    }
  } guard{token};
  if (g_impersonation_reported.exchange(true)) return;
  const std::string text = detail::leftover_impersonation_text(impersonates_own_user(token), name);
  exceptions::raise_diagnostic(text.c_str());
}

namespace hw_breakpoints {

atomic_shared_ptr<hw_breakpoints_provider_ifc>& provider() { return provider_singleton::instance(); }

bool watch(const void* address) {
  const auto current = provider().lock();
  return current ? current->watch(address, 8) : false;
}

void unwatch(const void* address) {
  if (const auto current = provider().lock()) current->unwatch(address);
}

}  // namespace hw_breakpoints
}  // namespace qel::tasklib
