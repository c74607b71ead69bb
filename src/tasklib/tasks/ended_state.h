// The end of a runnable: an event that says it has ended, the thread that currently holds it,
// and a wait for the end that follows the runnable from thread to thread, so that a wait also
// ends when the holding thread dies without signalling.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "root/critical_section.h"
#include "root/handles.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/handle_holders.h"

namespace qel::tasklib {

class ended_state_ifc {
 public:
  virtual ~ended_state_ifc() = default;
  virtual void signal() = 0;
  // Microseconds (no_timeout: no limit); true when ended.
  virtual bool wait(std::int64_t microseconds) = 0;
  virtual bool is_ended() = 0;
  virtual bool thread_exited() = 0;
  virtual void set_thread(std::uint32_t thread_id, wrappers::basic_shared_handle thread) = 0;
  virtual wrappers::basic_shared_handle get_thread_handle() = 0;
};

// What `look` answers of the ended state that `current` gives, asked again of the new state
// while the state was replaced meanwhile: a runnable may swap its ended state while others look.
template <typename Current, typename Look>
bool follow_ended_state(Current&& current, Look&& look) {
  std::shared_ptr<ended_state_ifc> state = current();
  for (;;) {
    const bool answer = look(*state);
    std::shared_ptr<ended_state_ifc> again = current();
    if (again == state) return answer;
    state = std::move(again);
  }
}

namespace detail {

class task_ended_state final : public ended_state_ifc {
 public:
  task_ended_state();

  void signal() override;
  bool wait(std::int64_t microseconds) override;
  bool is_ended() override;
  bool thread_exited() override;
  void set_thread(std::uint32_t thread_id, wrappers::basic_shared_handle thread) override;
  wrappers::basic_shared_handle get_thread_handle() override;

 private:
  // The event is set whenever the holding thread changes, until the cookie goes.
  std::shared_ptr<keep_registered> AddChangeEvent(wrappers::basic_shared_handle event);
  bool is_holding_thread() const;
  // The event that says the task has ended, made on the first wait (qel::exceptions::error when
  // it cannot be made); it lives as long as the state.
  platform::HANDLE ended_event();
  // Under lock_: the thread that holds the task has ended, which ends the task as well.
  bool holding_thread_exited() const;

  // Every task holds one in its own memory: the fields are packed so that the state stays small
  // (see the size check in ended_state.cc).
  handles::kernel_handle ended_event_;  // under lock_: null until ended_event() makes it
  std::atomic<bool> ended_{false};
  bool cleared_ = false;         // under lock_: signal emptied the holder
  std::uint32_t thread_id_ = 0;  // under lock_
  threading::critical_section lock_;  // guards the fields beside it
  wrappers::basic_shared_handle thread_handle_;
  // Made by the first wait that watches for a change of the holding thread.
  std::unique_ptr<std::vector<wrappers::basic_shared_handle>> change_events_;
};

}  // namespace detail
}  // namespace qel::tasklib
