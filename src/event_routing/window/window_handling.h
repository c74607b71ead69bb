// Work run on the thread that owns a window: inside the window's own procedure, later through a
// posted registered message or at once through a sent one. One process-wide manager subclasses
// each window once, from its first request until the window gets WM_DESTROY.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mi/interfaces.h"
#include "platform/winuser.h"
#include "root/critical_section.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/processors/task_queue.h"

namespace qel::event_routing {

// A piece of work for a window's thread. An exception from `Run` is logged and the message
// answered 0; the window is served on.
class IInWndProcWorkItem : public InterfaceBase {
 public:
  virtual void Run() = 0;
};

class IInWndProcHandling : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IInWndProcHandling>) const { return 1; }
  // Keeps `cookie` while this object lives; releasing the returned cookie releases it early.
  virtual std::shared_ptr<tasklib::keep_registered> StoreHandlerCookie(
      std::shared_ptr<tasklib::keep_registered> cookie) = 0;
  virtual std::shared_ptr<tasklib::task_queue_ifc> GetTaskQueue() = 0;
  // Queues the item and posts one message; nonzero when the posting succeeded. An item whose
  // posting failed runs with a later message (each message runs the oldest item).
  virtual int PostToWindow(std::shared_ptr<IInWndProcWorkItem> item) = 0;
  // Runs the item on the window's thread before returning; 0 when it ran.
  virtual platform::LRESULT SendToWindow(const std::shared_ptr<IInWndProcWorkItem>& item) = 0;
};

}  // namespace qel::event_routing

namespace qel::event_routing::impl {

class InWndProcHandling final : public mi::Exportable<IInWndProcHandling>,
                                public std::enable_shared_from_this<InWndProcHandling> {
 public:
  InWndProcHandling(platform::HWND window, platform::WNDPROC previous_window_procedure,
                    std::shared_ptr<tasklib::task_queue_ifc> task_queue);
  // Releases the kept cookies and discards the items still waiting, without running them.
  ~InWndProcHandling() override;
  InWndProcHandling(const InWndProcHandling&) = delete;
  InWndProcHandling& operator=(const InWndProcHandling&) = delete;

  std::shared_ptr<tasklib::keep_registered> StoreHandlerCookie(
      std::shared_ptr<tasklib::keep_registered> cookie) override;
  std::shared_ptr<tasklib::task_queue_ifc> GetTaskQueue() override;
  int PostToWindow(std::shared_ptr<IInWndProcWorkItem> item) override;
  platform::LRESULT SendToWindow(const std::shared_ptr<IInWndProcWorkItem>& item) override;

  // This window's share of the manager's window procedure.
  platform::LRESULT HandleMessage(platform::HWND window, platform::UINT message, platform::WPARAM wparam,
                                  platform::LPARAM lparam);
  platform::WNDPROC PreviousWindowProcedure() const { return previous_window_procedure_; }

 private:
  void ReleaseKeptCookie(const tasklib::keep_registered* kept);

  const platform::HWND window_;
  const platform::WNDPROC previous_window_procedure_;
  const std::shared_ptr<tasklib::task_queue_ifc> task_queue_;
  threading::critical_section cookies_lock_;
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies_;
  threading::critical_section posted_lock_;
  std::deque<std::shared_ptr<IInWndProcWorkItem>> posted_items_;
};

class InWndProcHandlingManager {
 public:
  // Makes the window's task queue; the module object passes its default event channel's.
  using task_queue_maker = std::function<std::shared_ptr<tasklib::task_queue_ifc>()>;

  InWndProcHandlingManager() = default;
  // Every window still subclassed gets its previous procedure back (unless another procedure
  // was installed over the manager's since).
  ~InWndProcHandlingManager();
  InWndProcHandlingManager(const InWndProcHandlingManager&) = delete;
  InWndProcHandlingManager& operator=(const InWndProcHandlingManager&) = delete;

  // The process's manager, made on first use and destroyed by the at-exit list.
  static std::shared_ptr<InWndProcHandlingManager>& Global();

  // The window's service, made (and the window subclassed) on the first request.
  std::shared_ptr<InWndProcHandling> GetOrCreate(platform::HWND window, const task_queue_maker& make_task_queue);

  static platform::LRESULT WindowProcedure(platform::HWND window, platform::UINT message, platform::WPARAM wparam,
                                           platform::LPARAM lparam);

 private:
  platform::LRESULT Route(platform::HWND window, platform::UINT message, platform::WPARAM wparam,
                          platform::LPARAM lparam);

  threading::critical_section lock_;
  std::map<platform::HWND, std::shared_ptr<InWndProcHandling>> windows_;
};

}  // namespace qel::event_routing::impl

namespace qel::event_routing::detail {

// The process-wide values of window handling, made at start-up (and, failing that, before the
// first window is subclassed); later calls keep what the first made.
// The registered message "InWndProcHandlingManager-F11114B9-D845-458F-828D-30B1800AA4EA".
void register_window_message();
// A 64-bit key from two draws of the random device, the first in the high half. It travels as
// the message's first parameter and tells this process's messages from other senders' use of
// the same registered message.
void draw_window_process_key();

platform::UINT window_message();
std::uint64_t window_process_key();

}  // namespace qel::event_routing::detail
