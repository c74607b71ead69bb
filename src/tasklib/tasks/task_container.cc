/*
 * Keeps a set of tasks that can be cancelled together and waited for as a group. A task sits in a
 * vector, with an index from its pointer to its position, until it is removed; its ended state
 * then moves to a pending list. Cancelling closes the container and works on a copy of the vector,
 * while waiting goes through the tasks first and the pending ends second. One lock guards all of
 * this state, and it is released before a task is cancelled or an end is waited for.
 */
#include "tasklib/tasks/task_container.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "root/deadline.h"
#include "root/exceptions.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::tasklib {
namespace {

using detail::as_cancellation;
using detail::cancel_task;

// Waits for the task's end, following its ended state when that is replaced meanwhile.
bool wait_for_task(const std::shared_ptr<task_ifc>& task, const root::deadline& until) {
  return follow_ended_state([&] { return task->get_ended_state(); },
                            [&](ended_state_ifc& ended) {
                              // Once the deadline has passed the wait is skipped, but the state is
                              // still asked, so a task that has already ended counts as ended even
                              // with no time left.
                              if (!until.passed()) ended.wait(until.remaining_microseconds());
                              return ended.is_ended();
                            });
}

std::string joined_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    // Names are told apart by the text so far: "b" and "a" give "a, b".
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

low_level_task_container::low_level_task_container(std::string name) : name_(std::move(name)) {}

void low_level_task_container::add(std::shared_ptr<task_ifc> task) {
  bool closed = false;
  {
    // Inserting and reading closed_ under one lock leaves no gap: a task added during cancel_all
    // is either in the copy taken there or cancelled here.
    std::lock_guard guard(lock_);
    tasks_.push_back(task);
    index_.emplace(task.get(), tasks_.size() - 1);
    closed = closed_;
  }
  // Done without the lock, because a cancelled task may run right here and then call remove, which
  // takes lock_.
  if (closed) cancel_task(task);
}

void low_level_task_container::remove(std::shared_ptr<task_ifc> task) {
  std::lock_guard guard(lock_);
  std::erase_if(pending_, [](const std::shared_ptr<ended_state_ifc>& ended) { return ended->is_ended(); });
  // Recorded even when the task is no longer in tasks_, for instance after forget, so wait_all
  // still waits for its end.
  pending_.push_back(task->get_ended_state());
  const std::size_t at = position_of(task.get());
  if (at == tasks_.size()) return;
  erase_index(at);
  const std::size_t last = tasks_.size() - 1;
  if (at != last) {
    // The index must change before the swap, since index_entry looks up the task by what tasks_
    // holds at that position. Removing A from [A, B, C] sets C's entry from 2 to 0, and the vector
    // becomes [C, B].
    move_index(last, at);
    std::swap(tasks_[at], tasks_[last]);
  }
  tasks_.pop_back();
}

std::size_t low_level_task_container::position_of(const task_ifc* task) const {
  std::size_t first = tasks_.size();
  const auto [begin, end] = index_.equal_range(task);
  // A task added twice has two entries; the lowest position wins.
  for (auto it = begin; it != end; ++it) first = std::min(first, it->second);
  return first;
}

std::unordered_multimap<const task_ifc*, std::size_t>::iterator low_level_task_container::index_entry(std::size_t at) {
  const auto [begin, end] = index_.equal_range(tasks_[at].get());
  for (auto it = begin; it != end; ++it)
    if (it->second == at) return it;
  return index_.end();
}

void low_level_task_container::move_index(std::size_t at, std::size_t to) {
  if (const auto entry = index_entry(at); entry != index_.end()) entry->second = to;
}

void low_level_task_container::erase_index(std::size_t at) {
  if (const auto entry = index_entry(at); entry != index_.end()) index_.erase(entry);
}

void low_level_task_container::cancel_all() {
  std::vector<std::shared_ptr<task_ifc>> tasks;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    // The copy keeps the tasks alive and the loop valid while cancelled tasks remove themselves
    // from tasks_.
    tasks = tasks_;
  }
  for (const auto& task : tasks) cancel_task(task);
}

std::shared_ptr<task_ifc> low_level_task_container::first_not_running_here() {
  // A container may go after the task data at exit (its last holder an object that outlives
  // them): no registry then, and no task can be running on this thread.
  auto* registry = query<this_task_cancellation_ifc_3>(find_this_task_cancellation());
  std::lock_guard guard(lock_);
  for (const auto& task : tasks_) {
    cancellation_ifc* cancellation = as_cancellation(task);
    // A task running on this thread is skipped, as waiting for it here would never end.
    if (registry == nullptr || cancellation == nullptr || !registry->contains(cancellation)) return task;
  }
  return nullptr;
}

void low_level_task_container::forget(const std::shared_ptr<task_ifc>& task) {
  std::lock_guard guard(lock_);
  const std::size_t at = position_of(task.get());
  if (at == tasks_.size()) return;
  erase_index(at);
  // Unlike remove, this keeps the order, so each later entry drops by one, and it adds nothing to
  // pending_ because the caller has already dealt with the end.
  for (std::size_t later = at + 1; later < tasks_.size(); ++later) move_index(later, later - 1);
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(at));
}

bool low_level_task_container::report_timed_out_tasks() {
  std::vector<std::string> names;
  {
    std::lock_guard guard(lock_);
    for (const auto& task : tasks_) names.push_back(task->get_name());
  }
  if (names.empty()) return false;
  const std::string text = "task container timed out: " + joined_sorted(std::move(names));
  exceptions::raise_diagnostic(text.c_str());
  return true;
}

bool low_level_task_container::wait_all(std::int64_t microseconds, std::uint32_t report) {
  // One deadline covers both phases, so each wait gets only what the earlier ones left.
  const root::deadline until(microseconds);
  while (const std::shared_ptr<task_ifc> task = first_not_running_here()) {
    if (!wait_for_task(task, until)) {
      if (report != 1) return false;
      // False here means the container emptied during the wait; the loop then goes on, and the
      // removed task's end is awaited below.
      if (report_timed_out_tasks()) return false;
    }
    forget(task);
  }
  for (;;) {
    std::shared_ptr<ended_state_ifc> last;
    {
      std::lock_guard guard(lock_);
      if (pending_.empty()) return true;
      last = pending_.back();
    }
    if (!last->wait(until.remaining_microseconds())) {
      if (report == 1) exceptions::raise_diagnostic("ended state timed out");
      return false;
    }
    std::lock_guard guard(lock_);
    // Erased by value, since remove may have added or purged entries while the lock was free.
    std::erase(pending_, last);
  }
}

task_container::task_container() : task_container(std::string()) {}

task_container::task_container(std::string name)
    : container_(std::make_shared<low_level_task_container>(std::move(name))) {}

task_container::~task_container() {
  // Closing comes first, so a task added during the wait is cancelled at once instead of
  // prolonging it.
  container_->cancel_all();
  container_->wait_all(no_timeout, 0);
}

bool task_container::cancel_and_wait(const std::shared_ptr<task_container>& container, std::int64_t microseconds) {
  const auto low_level = container->get_low_level_container();
  low_level->cancel_all();
  return low_level->wait_all(microseconds, 0);
}

namespace task_container_impl {

std::shared_ptr<task_container>* module_task_container_object_traits::create() {
  auto holder =
      std::make_unique<std::shared_ptr<task_container>>(std::make_shared<task_container>("module_task_container"));
  // The action holds its own share of the container, so it does not depend on the singleton's
  // pointer still existing when it runs.
  lifetime::create_at_exit_action_node(lifetime::longevity::module_task_container_action, [container = *holder] {
    task_container::cancel_and_wait(container, no_timeout);
  });
  return holder.release();
}

void module_task_container_object_traits::destroy(std::shared_ptr<task_container>* container) noexcept {
  delete container;
}

}  // namespace task_container_impl

namespace {
using module_container_singleton =
    lifetime::basic_singleton<std::shared_ptr<task_container>,
                              lifetime::const_longevity_traits<lifetime::longevity::module_accessor>,
                              task_container_impl::module_task_container_object_traits>;
}  // namespace

std::shared_ptr<task_container> get_module_task_container() { return module_container_singleton::instance(); }

}  // namespace qel::tasklib
