// A call run on the thread of the default GLib main loop, waited for by the caller. GTK, and
// GLib's settings backends, expect to be used from the thread that runs the loop: code on a worker
// hands its work over with this instead of touching them itself.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murmel::glib {

enum class WhenNoLoopRuns {
  // Nobody runs the loop: run the call right here, holding the main context for it, so that no
  // loop starts dispatching under it.
  kRunHere,
  // Always hand the call to the loop, even when nobody runs it now (a caller whose toolkit
  // belongs to the loop's thread alone).
  kQueue,
};

// Runs fn on the loop's thread (at once when this is that thread) and returns its result. A call
// the loop has not taken up within `start_within` is given up and never runs: nullopt. That is a
// loop that has stopped (the app is shutting down), and its caller is not held up for ever. A
// call once started is waited for to its end, however long it takes (a modal dialog, a slow
// disk).
template <class T>
std::optional<T> CallOnLoop(std::function<T()> fn, std::chrono::milliseconds start_within,
                            WhenNoLoopRuns idle = WhenNoLoopRuns::kRunHere) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return fn();
  if (idle == WhenNoLoopRuns::kRunHere && g_main_context_acquire(main)) {
    std::optional<T> out = fn();
    g_main_context_release(main);
    return out;
  }
  struct Call {
    std::function<T()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool abandoned = false;
    std::optional<T> result;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // Queued behind what the loop already has (never run here, as g_main_context_invoke might).
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        {
          std::lock_guard lock(c->mu);
          if (c->abandoned) return G_SOURCE_REMOVE;
          c->started = true;
          c->cv.notify_all();
        }
        T out = c->fn();
        std::lock_guard lock(c->mu);
        c->result = std::move(out);
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(src, main);
  g_source_unref(src);

  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, start_within, [&] { return call->started; })) {
    call->abandoned = true;
    return std::nullopt;
  }
  call->cv.wait(lock, [&] { return call->result.has_value(); });
  return std::move(call->result);
}

}  // namespace murmel::glib
