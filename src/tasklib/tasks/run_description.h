// The thread's description around a task's run: while the task runs, the description the
// thread had, " - " and the task's name (the name alone when the thread had none); afterwards
// the description it had again.
//
// A worker that runs task after task keeps its description between runs instead: the
// description a run showed stays until the next run needs another one, or the worker goes idle
// and shows its own again. So a run whose task has the name of the task before it reads, builds
// and sets no text. The layer's count of the thread's descriptions tells when someone else
// (the body, another thread through a handle) set one meanwhile; the runs then behave as single
// runs do.
#pragma once

#include <cstdint>

namespace qel::tasklib {

class runnable;

namespace detail {

// What a run did with the description; run_description_end undoes it.
enum class run_description_kind : std::uint8_t { none, saved, kept };

// On the thread that runs `task`, before its body.
run_description_kind run_description_begin(const runnable& task);
// On the same thread, after the body.
void run_description_end(run_description_kind kind);

// The calling thread is a worker whose own description is the one it has now: from now on its
// outermost runs keep theirs for the next run.
void keep_run_descriptions();
// The worker goes idle (or ends, with `stop`): its own description is shown again.
void show_own_description(bool stop = false);

}  // namespace detail
}  // namespace qel::tasklib
