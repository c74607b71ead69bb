#include "tasklib/tasks/run_description.h"

#include <string>
#include <vector>

#include "platform/heapapi.h"
#include "platform/processthreadsapi.h"
#include "root/text.h"
#include "tasklib/tasks/runnable.h"
#include "tasklib/threads/thread_description.h"

namespace qel::tasklib::detail {
namespace {

// Read straight into `description`, without a temporary copy.
void read_current_thread_description(std::wstring& description) {
  description.clear();
  const auto get = get_thread_description();
  if (get == nullptr) return;
  platform::LPWSTR text = nullptr;
  if (get(platform::GetCurrentThread(), &text) >= 0 && text != nullptr) description.assign(text);
  if (text != nullptr) platform::LocalFree(text);
}

void set_current_thread_description(const std::wstring& description) {
  if (const auto set = set_thread_description()) set(platform::GetCurrentThread(), description.c_str());
}

// What the runs on the calling thread keep: the descriptions that single runs replaced
// (innermost last) and the texts a run builds, whose memory the next run reuses; for a worker,
// its own description and the one its last run showed.
struct description_texts {
  std::vector<std::wstring> saved;  // [0, depth) in use
  std::size_t depth = 0;
  std::wstring described;  // the description a run sets
  std::string name;        // the name of the last run, and its wide form
  std::wstring wide_name;
  std::string scratch;  // the current run's name

  bool keeps = false;        // a worker: its outermost runs keep their description
  bool in_kept_run = false;  // such a run is going on
  bool showing = false;      // a run's description is set, not `own`
  std::wstring own;          // the worker's description outside its runs
  std::string shown_name;    // the task name in the description set, or of the last kept run
  // The layer's count of descriptions after the last one set here (as expected when nobody else
  // set one meanwhile).
  platform::DWORD changes = 0;
};
// The calling thread's texts, reached through a plain pointer: a look at a thread-local with a
// destructor passes the thread's initialization function, and a worker looks twice per task.
constinit thread_local description_texts* t_texts = nullptr;

description_texts& texts_made() {
  struct owner {
    description_texts texts;
    ~owner() { t_texts = nullptr; }
  };
  thread_local owner kept;
  t_texts = &kept.texts;
  return kept.texts;
}

description_texts& thread_texts() {
  if (description_texts* const texts = t_texts) return *texts;
  return texts_made();
}

// `name` in wide form, converted again only when it differs from the last run's.
const std::wstring& wide_name(description_texts& texts, const std::string& name) {
  if (name != texts.name || texts.wide_name.empty()) {
    texts.wide_name = root::to_wide(name);
    texts.name = name;
  }
  return texts.wide_name;
}

// `before` + " - " + `name`, or the name alone when `before` is empty, into `described`.
const std::wstring& describe(description_texts& texts, const std::wstring& before, const std::string& name) {
  const std::wstring& own = wide_name(texts, name);
  if (before.empty()) return own;
  texts.described.assign(before).append(L" - ").append(own);
  return texts.described;
}

// Sets a description of the worker's and notes the count that this set makes.
void set_kept(description_texts& texts, const std::wstring& description) {
  const platform::DWORD before = platform::GetThreadDescriptionChanges();
  set_current_thread_description(description);
  texts.changes = before + 1;
}

run_description_kind begin_saved(description_texts& texts, const runnable& task) {
  if (texts.saved.size() == texts.depth) texts.saved.emplace_back();
  std::wstring& saved = texts.saved[texts.depth];
  read_current_thread_description(saved);
  task.copy_name(texts.scratch);
  set_current_thread_description(describe(texts, saved, texts.scratch));
  ++texts.depth;  // counted once it is there to restore
  return run_description_kind::saved;
}

run_description_kind begin_kept(description_texts& texts, const runnable& task) {
  const platform::DWORD changes = platform::GetThreadDescriptionChanges();
  if (changes != texts.changes) {
    // Someone else set the description since: it is the worker's own now.
    read_current_thread_description(texts.own);
    texts.changes = changes;
    texts.showing = false;
  }
  // The name is copied only when it is another than the one shown.
  if (task.copy_name_unless_same(texts.shown_name) || !texts.showing) {
    texts.showing = false;  // until the set has succeeded
    set_kept(texts, describe(texts, texts.own, texts.shown_name));
    texts.showing = true;
  }
  texts.in_kept_run = true;  // once nothing can throw any more
  return run_description_kind::kept;
}

}  // namespace

run_description_kind run_description_begin(const runnable& task) {
  description_texts& texts = thread_texts();
  // A worker keeps its descriptions only where the thread can be described (looked up at start).
  if (texts.keeps && !texts.in_kept_run && texts.depth == 0) return begin_kept(texts, task);
  if (set_thread_description() == nullptr) return run_description_kind::none;
  return begin_saved(texts, task);
}

void run_description_end(run_description_kind kind) {
  description_texts& texts = thread_texts();
  switch (kind) {
    case run_description_kind::none:
      return;
    case run_description_kind::saved:
      set_current_thread_description(texts.saved[--texts.depth]);
      return;
    case run_description_kind::kept:
      texts.in_kept_run = false;
      // Set by the body, or through a handle, during the run: the worker's own again, as a
      // single run restores the one it replaced. Else the run's stays for the next run.
      if (platform::GetThreadDescriptionChanges() == texts.changes) return;
      set_kept(texts, texts.own);
      texts.showing = false;
      return;
  }
}

void keep_run_descriptions() {
  if (set_thread_description() == nullptr) return;
  description_texts& texts = thread_texts();
  texts.keeps = true;
  texts.showing = false;
  texts.changes = platform::GetThreadDescriptionChanges();
  read_current_thread_description(texts.own);
}

void show_own_description(bool stop) {
  description_texts& texts = thread_texts();
  if (!texts.keeps) return;
  // When someone else set one since the last run, that one stands, as it would after a run that
  // restored the worker's own.
  if (texts.showing && platform::GetThreadDescriptionChanges() == texts.changes) set_kept(texts, texts.own);
  texts.showing = false;
  if (stop) texts.keeps = false;
}

}  // namespace qel::tasklib::detail
