// Clipboard: replaces the system clipboard's content with text.
//
// Linux (X11): the text is offered as the CLIPBOARD selection (UTF-8 and the other text targets)
// through GTK, and this process serves it to other programs for as long as it runs (or until
// something else is copied). There is no clipboard manager contract: when the process ends,
// the content goes with it, as with any X11 program.
//
// Linux (Wayland): a client may set the clipboard only while it has the keyboard focus. Where the
// compositor offers the data-control protocol (wlroots desktops, KDE) a connection of murmel's own
// sets and serves it without focus; elsewhere `wl-copy` (wl-clipboard) does, run as a child whose
// background copy keeps serving the text. Neither needs the GTK main loop.
//
// Threading contract (Linux, X11): GTK must be initialised and the default GLib main context must
// be run by one thread (gtk_main, g_main_loop_run or GtkApplication — the window host does this)
// for as long as the clipboard is to be served. Write() may be called from any thread: it hands the
// work to that thread and waits for its outcome (at most 5 s); on the loop's own thread it acts at
// once. A process without a window host (tests, tools) starts a GtkLoop first; a process that
// runs its own GTK main loop must not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace murmel::clip {

// Replaces the clipboard's content with text. Errors: "clipboard text is empty" (the clipboard is
// not touched); "clipboard text contains a NUL character" (text cannot hold it, nothing is
// copied); "clipboard unavailable: %w" when the clipboard service fails. Bytes that are not
// UTF-8 are copied as U+FFFD.
Error Write(std::string_view text);

// How this session's clipboard is written, for the log: "gtk" (X11), "data-control" or "wl-copy"
// (Wayland; "none" when the compositor cannot be reached), "win32".
std::string Method();

// A GTK main loop on a thread of its own, for processes in which nothing else runs one.
class GtkLoop {
 public:
  // Initialises GTK on the current DISPLAY and runs the default main context until the object
  // goes away. Error: "start GTK main loop: %w".
  static Result<std::unique_ptr<GtkLoop>> Start();
  ~GtkLoop();  // quits the loop and waits for its thread
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  struct Impl;

 private:
  explicit GtkLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmel::clip
