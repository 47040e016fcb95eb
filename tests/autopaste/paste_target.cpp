// Test peer: a GTK window with one text entry that takes the focus. Prints "ready <window id>"
// once mapped, then "text:<content>" after every change of the entry.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void Changed(GtkEditable* e, gpointer) {
  std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(e)));
  std::fflush(stdout);
}

gboolean Mapped(GtkWidget* w, GdkEvent*, gpointer) {
  std::printf("ready %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(w))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(Changed), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(Mapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(win));
  gtk_main();
  return 0;
}
