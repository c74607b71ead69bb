/*
 * Runs work items on the thread that owns a window, by subclassing the window and recognising a
 * registered message that carries this process's key. The manager keeps one object per window in a
 * map; its static procedure looks the object up, and the object runs an item or passes the message
 * to the previous procedure. The second message parameter picks the item: the address of a sent
 * one, or zero for the oldest one queued. No lock of these classes is held while an item runs, so
 * an item may post, send or ask for another window.
 */
#include "event_routing/window/window_handling.h"

#include <exception>
#include <mutex>
#include <utility>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "root/exceptions.h"

namespace qel::event_routing::impl {
namespace {

namespace p = qel::platform;

// Nothing above a window procedure catches: a failing item is logged and its message answered.
void RunGuarded(IInWndProcWorkItem& item) noexcept {
  try {
    item.Run();
  } catch (const std::exception& e) {
    log::LogErrorException(QEL_LOG_SITE("event_rout", "7C3E91A4"), e);
  } catch (...) {
    log::ErrorStream(QEL_LOG_SITE("event_rout", "7C3E91A5")) << "Unknown exception from a window work item.";
  }
}

// The extra shared_ptr lets WindowProcedure hold its own reference, so a message being routed
// keeps the manager alive even if the singleton ends meanwhile.
struct manager_holder {
  std::shared_ptr<InWndProcHandlingManager> manager = std::make_shared<InWndProcHandlingManager>();
};

using manager_singleton =
    lifetime::basic_singleton<manager_holder,
                              lifetime::const_longevity_traits<lifetime::longevity::window_thread_handling>>;

p::LONG_PTR ProcedureValue(p::WNDPROC procedure) { return reinterpret_cast<p::LONG_PTR>(procedure); }

}  // namespace

InWndProcHandling::InWndProcHandling(p::HWND window, p::WNDPROC previous_window_procedure,
                                     std::shared_ptr<tasklib::task_queue_ifc> task_queue)
    : window_(window), previous_window_procedure_(previous_window_procedure), task_queue_(std::move(task_queue)) {}

// The members go in reverse order: the waiting items unrun, then the kept cookies (ending those
// registrations), then the task queue.
InWndProcHandling::~InWndProcHandling() = default;

std::shared_ptr<tasklib::keep_registered> InWndProcHandling::StoreHandlerCookie(
    std::shared_ptr<tasklib::keep_registered> cookie) {
  std::weak_ptr<tasklib::keep_registered> kept = cookie;
  {
    std::lock_guard guard(cookies_lock_);
    cookies_.push_back(std::move(cookie));
  }
  // Both captures are weak: the returned cookie prolongs neither this object nor the kept
  // registration, and releasing it after either has gone does nothing.
  return tasklib::make_reg_cookie([self = weak_from_this(), kept = std::move(kept)] {
    const std::shared_ptr<InWndProcHandling> handling = self.lock();
    const std::shared_ptr<tasklib::keep_registered> cookie = kept.lock();
    if (handling && cookie) handling->ReleaseKeptCookie(cookie.get());
  });
}

// The kept registration ends when the caller's strong reference goes, outside the lock.
void InWndProcHandling::ReleaseKeptCookie(const tasklib::keep_registered* kept) {
  std::lock_guard guard(cookies_lock_);
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
    if (it->get() != kept) continue;
    cookies_.erase(it);
    return;
  }
}

std::shared_ptr<tasklib::task_queue_ifc> InWndProcHandling::GetTaskQueue() { return task_queue_; }

int InWndProcHandling::PostToWindow(std::shared_ptr<IInWndProcWorkItem> item) {
  {
    // The item is queued before its message is posted, so the window's thread finds it even when
    // it handles the message at once.
    std::lock_guard guard(posted_lock_);
    posted_items_.push_back(std::move(item));
  }
  return p::PostMessageW(window_, event_routing::detail::window_message(), event_routing::detail::window_process_key(),
                         0);
}

p::LRESULT InWndProcHandling::SendToWindow(const std::shared_ptr<IInWndProcWorkItem>& item) {
  // A null address would read as a posted message and run someone else's item.
  if (!item) throw exceptions::error(87, "SendToWindow: no work item.");
  return p::SendMessageW(window_, event_routing::detail::window_message(), event_routing::detail::window_process_key(),
                         reinterpret_cast<p::LPARAM>(item.get()));
}

p::LRESULT InWndProcHandling::HandleMessage(p::HWND window, p::UINT message, p::WPARAM wparam, p::LPARAM lparam) {
  // Both the message and the key must match before the second parameter is read as an address;
  // anything else belongs to the previous procedure.
  if (message != event_routing::detail::window_message() || wparam != event_routing::detail::window_process_key())
    return p::CallWindowProcW(previous_window_procedure_, window, message, wparam, lparam);
  if (lparam != 0) {
    RunGuarded(*reinterpret_cast<IInWndProcWorkItem*>(lparam));
    return 0;
  }
  std::shared_ptr<IInWndProcWorkItem> item;
  {
    // Each message takes one item off the front: with A and B queued, the first message runs A and
    // the second B.
    std::lock_guard guard(posted_lock_);
    if (posted_items_.empty()) return 0;
    item = std::move(posted_items_.front());
    posted_items_.pop_front();
  }
  RunGuarded(*item);
  return 0;
}

InWndProcHandlingManager::~InWndProcHandlingManager() {
  std::lock_guard guard(lock_);
  for (const auto& [window, handling] : windows_) {
    if (!handling) continue;
    // Writing the old procedure back while another one sits on top would cut that one out of the
    // chain, so such a window is left alone.
    if (p::GetWindowLongPtrW(window, p::GWLP_WNDPROC) != ProcedureValue(&WindowProcedure)) continue;
    p::SetWindowLongPtrW(window, p::GWLP_WNDPROC, ProcedureValue(handling->PreviousWindowProcedure()));
  }
}

std::shared_ptr<InWndProcHandlingManager>& InWndProcHandlingManager::Global() {
  return manager_singleton::instance().manager;
}

std::shared_ptr<InWndProcHandling> InWndProcHandlingManager::GetOrCreate(p::HWND window,
                                                                         const task_queue_maker& make_task_queue) {
  event_routing::detail::register_window_message();
  event_routing::detail::draw_window_process_key();
  // Held until the entry is filled: a message that reaches Route on the window's thread meanwhile
  // waits for the lock instead of finding no object and getting the default handling.
  std::lock_guard guard(lock_);
  std::shared_ptr<InWndProcHandling>& entry = windows_[window];
  if (entry) return entry;
  try {
    std::shared_ptr<tasklib::task_queue_ifc> queue = make_task_queue ? make_task_queue() : nullptr;
    // A failed call returns 0, for example for a handle that is no window; the object is then
    // still made, with a null previous procedure.
    const auto previous =
        reinterpret_cast<p::WNDPROC>(p::SetWindowLongPtrW(window, p::GWLP_WNDPROC, ProcedureValue(&WindowProcedure)));
    try {
      entry = std::make_shared<InWndProcHandling>(window, previous, std::move(queue));
    } catch (...) {
      p::SetWindowLongPtrW(window, p::GWLP_WNDPROC, ProcedureValue(previous));
      throw;
    }
  } catch (...) {
    // No empty entry stays behind: the next request tries again.
    windows_.erase(window);
    throw;
  }
  return entry;
}

p::LRESULT InWndProcHandlingManager::WindowProcedure(p::HWND window, p::UINT message, p::WPARAM wparam,
                                                     p::LPARAM lparam) {
  // After the at-exit list destroyed the manager its windows have their procedures back; one
  // still reached (another procedure chained over it) gets the default handling.
  std::shared_ptr<InWndProcHandlingManager> manager;
  try {
    if (manager_singleton::is_alive()) manager = Global();
  } catch (const lifetime::object_already_destroyed&) {
  }
  if (!manager) return p::DefWindowProcW(window, message, wparam, lparam);
  return manager->Route(window, message, wparam, lparam);
}

p::LRESULT InWndProcHandlingManager::Route(p::HWND window, p::UINT message, p::WPARAM wparam, p::LPARAM lparam) {
  // This copy keeps the object alive through HandleMessage even when WM_DESTROY takes it out of
  // the map just below.
  std::shared_ptr<InWndProcHandling> handling;
  {
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(window); it != windows_.end()) handling = it->second;
  }
  // The entry goes now so that a later window with the same handle value gets a fresh object; the
  // previous procedure still sees WM_DESTROY through the copy above.
  if (message == p::WM_DESTROY) {
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(window); it != windows_.end()) {
      p::SetWindowLongPtrW(window, p::GWLP_WNDPROC, ProcedureValue(it->second->PreviousWindowProcedure()));
      windows_.erase(it);
    }
  }
  if (!handling) return p::DefWindowProcW(window, message, wparam, lparam);
  return handling->HandleMessage(window, message, wparam, lparam);
}

}  // namespace qel::event_routing::impl
