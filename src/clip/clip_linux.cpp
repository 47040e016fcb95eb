// The clipboard through GTK: the CLIPBOARD selection is taken on the thread that runs the
// default GLib main context, which then serves the text to other programs.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/loop_call_linux.h"
#include "base/text.h"
#include "clip/clip.h"
#include "clip/clip_internal.h"
#include "wayland/session.h"

namespace murmel::clip {

namespace internal {

namespace {

void ServeText(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  const auto* text = static_cast<const std::string*>(owner);
  gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
}

void DropText(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

// On the main loop's thread.
Error SetOnLoopThread(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error::New("no display (GTK is not initialised)");
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!cb) return Error::New("no CLIPBOARD selection on this display");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  auto* owned = new std::string(text);  // freed by DropText once another owner takes over
  gboolean ok =
      gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), ServeText, DropText, owned);
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  if (!ok) {
    delete owned;
    return Error::New("cannot take ownership of the CLIPBOARD selection");
  }
  return {};
}

}  // namespace

Error SetText(const std::string& utf8) {
  if (wayland::Current() == wayland::Session::kWayland) return SetTextWayland(utf8);
  // Always handed to the loop, even when nobody runs it now: GTK lives on the loop's thread.
  auto err = glib::CallOnLoop<Error>([utf8] { return SetOnLoopThread(utf8); }, kLoopTimeout,
                                     glib::WhenNoLoopRuns::kQueue);
  if (!err) {
    return Error::New(
        "no GTK main loop took the clipboard write up within " +
        FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kLoopTimeout)));
  }
  return *err;
}

}  // namespace internal

std::string Method() {
  if (wayland::Current() == wayland::Session::kWayland) {
    return std::string(internal::WaylandMethod());
  }
  return "gtk";
}

struct GtkLoop::Impl {
  std::thread thread;
  GMainLoop* loop = nullptr;
};

GtkLoop::GtkLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkLoop::~GtkLoop() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<GtkLoop>> GtkLoop::Start() {
  struct Startup {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    Error err;
    void Answer(Error e) {
      std::lock_guard l(mu);
      err = e;
      answered = true;
      cv.notify_all();
    }
  };
  auto st = std::make_shared<Startup>();
  auto impl = std::make_unique<Impl>();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  GMainLoop* loop = impl->loop;
  impl->thread = std::thread([loop, st] {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = std::getenv("DISPLAY");
      st->Answer(Error::New("cannot open display " + Quote(name ? name : "")));
      return;
    }
    // Answered from inside the loop, so that a quit can no longer be missed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<Startup>*>(p))->Answer(Error());
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Startup>(st),
        [](gpointer p) { delete static_cast<std::shared_ptr<Startup>*>(p); });
    g_main_loop_run(loop);
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->answered; });
  Error err = st->err;
  l.unlock();
  if (err) {
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    return Error::Wrap("start GTK main loop", err);
  }
  return std::unique_ptr<GtkLoop>(new GtkLoop(std::move(impl)));
}

}  // namespace murmel::clip
