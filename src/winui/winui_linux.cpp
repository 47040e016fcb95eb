// Linux: GSettings for the text scale, a GTK message dialog for the error box.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include "base/loop_call_linux.h"
#include "winui/winui.h"

namespace murmel::winui {
namespace {

// Runs the dialog on the thread that owns the default main context.
void RunDialog(const std::string& title, const std::string& message) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(d));
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// A main loop that has not taken the box up in this time has stopped.
constexpr auto kLoopWait = std::chrono::seconds(10);

}  // namespace

double TextScaleFactor() {
  // Look the schema up first: GSettings aborts the process for a schema that is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return 1;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return 1;
  double factor = 1;
  if (g_settings_schema_has_key(schema, kTextScaleKey)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    GVariant* v = g_settings_get_value(settings, kTextScaleKey);
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) factor = g_variant_get_double(v);
    if (v) g_variant_unref(v);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return ValidScale(factor);
}

void ShowError(std::string_view title_in, std::string_view message_in) {
  const std::string title = BoxText(title_in);
  const std::string message = BoxText(message_in);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    return;
  }
  // On the thread that runs the GTK main loop, or here when nobody runs it; once shown, the box
  // is waited for however long the user takes. A loop that no longer runs (the app is ending)
  // gets the message on the standard error instead.
  auto shown = glib::CallOnLoop<bool>(
      [&] {
        RunDialog(title, message);
        return true;
      },
      kLoopWait);
  if (!shown) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace murmel::winui
