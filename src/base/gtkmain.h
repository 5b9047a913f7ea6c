// The thread that runs GTK, and how other threads get GTK work done on it. GTK is used from one
// thread only: the program's main thread, or whichever thread runs the default main loop.
#pragma once

#include <functional>

namespace base::gtk {

// Initialises GTK once, on the GTK thread. False when there is no display.
bool init();
// True once `init` has found no display: work handed to the GTK thread could not show anything.
bool unavailable();
// Whether the calling thread is the GTK thread: the process's first thread, or the thread that
// owns the default main context.
bool onMainThread();
// Runs `fn` on the GTK thread and returns when it has finished. On the GTK thread it runs at once;
// from any other thread it is handed to the default main context and runs when that thread's main
// loop next turns (the caller waits until then).
void runOnMainThread(const std::function<void()>& fn);

}  // namespace base::gtk
