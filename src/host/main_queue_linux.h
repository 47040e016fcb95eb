// Work handed to the GTK main loop from any thread, in order. The queue is ours (a std::mutex),
// the main loop is only woken through an idle source, so that every hand-over is visible to
// race detectors and nothing depends on GLib's internal locking.
#pragma once

#include <functional>

namespace murmel::host {

// Runs fn on the default GLib main context's loop, after what was posted before it.
void PostToMain(std::function<void()> fn);

}  // namespace murmel::host
