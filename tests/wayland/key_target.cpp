// Test peer: a Wayland window (GTK on its Wayland backend) with one text entry that takes the
// focus. Prints "ready" once mapped, "focus" when it gets the keyboard focus, "key:<name>" for
// every key press it receives (with "+ctrl" when Control was held) and "text:<content>" after
// every change of the entry.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void Changed(GtkEditable* e, gpointer) {
  std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(e)));
  std::fflush(stdout);
}

gboolean Key(GtkWidget*, GdkEventKey* ev, gpointer) {
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(ev->keyval));
  std::printf("key:%s%s\n", name ? name : "?", (ev->state & GDK_CONTROL_MASK) ? "+ctrl" : "");
  std::fflush(stdout);
  return FALSE;
}

gboolean Focus(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("focus\n");
  std::fflush(stdout);
  return FALSE;
}

gboolean Mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("wayland");
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "key target");
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(Changed), nullptr);
  g_signal_connect(win, "key-press-event", G_CALLBACK(Key), nullptr);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(Focus), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(Mapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(win));
  gtk_main();
  return 0;
}
