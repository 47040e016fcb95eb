// Sanitizer settings for executables that run the window host. Linked into them through
// murmel::host_tsan, which also exports these functions so that the sanitizer's runtime finds them.
//
// ThreadSanitizer: the GTK, GLib and WebKit libraries are not instrumented, so the detector sees
// their internal hand-overs (GLib's slice allocator between the GDBus thread and the main loop,
// for one) only through the memory functions they call, and reports them as races. Calls made
// from inside those libraries are ignored; every access of our own code stays checked.
// Linked into executables through murmel::host_tsan.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgmodule-2.0.so\n"
         "called_from_lib:libgtk-3.so\n"
         "called_from_lib:libgdk-3.so\n"
         "called_from_lib:libgdk_pixbuf-2.0.so\n"
         "called_from_lib:libwebkit2gtk-4.1.so\n"
         "called_from_lib:libjavascriptcoregtk-4.1.so\n"
         "called_from_lib:libsoup-3.0.so\n"
         "called_from_lib:libayatana-appindicator3.so\n"
         "called_from_lib:libayatana-indicator3.so\n"
         "called_from_lib:libdbusmenu-glib.so\n"
         "called_from_lib:libdbusmenu-gtk3.so\n"
         "called_from_lib:libpango-1.0.so\n"
         "called_from_lib:libpangoft2-1.0.so\n"
         "called_from_lib:libpangocairo-1.0.so\n"
         "called_from_lib:libcairo.so\n"
         "called_from_lib:libfontconfig.so\n"
         "called_from_lib:libharfbuzz.so\n"
         "called_from_lib:libatk-1.0.so\n"
         "called_from_lib:libatk-bridge-2.0.so\n"
         "called_from_lib:libatspi.so\n"
         "called_from_lib:libdconf.so\n"
         "called_from_lib:libepoxy.so\n"
         // JavaScriptCore stops and resumes its threads with a signal; its handler changes errno.
         "signal:libjavascriptcoregtk-4.1.so\n";
}

// Their locks are partly invisible too (GLib's own mutexes, X11's internal locking), so lock
// misuse and lock-order reports would be about them; races stay reported.
extern "C" const char* __tsan_default_options() { return "report_mutex_bugs=0:detect_deadlocks=0"; }
#endif

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer: the toolkit keeps what it set up for the process's life (type registrations,
// font and theme caches, the display connection, the web engine's per-process state) and never
// frees it at exit. Only allocations made inside these libraries are ignored; a leak whose stack
// holds only our own code is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libayatana-indicator3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libfontconfig.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libdconf.so\n"
         "leak:libepoxy.so\n"
         "leak:libX11.so\n"
         "leak:libnotify.so\n";
}
#endif
