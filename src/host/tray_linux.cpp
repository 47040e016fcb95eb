// The tray on Linux: an Ayatana AppIndicator (StatusNotifierItem with a dbusmenu menu; the
// library falls back to an XEmbed icon when no StatusNotifierWatcher runs). Everything GTK
// happens on the GTK main loop, which is the tray's thread.
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "base/signal.h"
#include "base/try.h"
#include "host/main_queue_linux.h"
#include "host/tray.h"

namespace murmel::host {

namespace {

// Also the base name of the image file that Run writes, so the tray host finds the icon under the
// name it is given.
const char* IconName(TrayIcon icon) {
  return icon == TrayIcon::kRecording ? "murmel-recording" : "murmel-idle";
}

}  // namespace

struct Tray::Backend {
  // Shared with the callbacks queued on the main loop, so that none outlives what it uses.
  struct State {
    // Guards the fields below. Sync runs with it held and then takes the Tray's mu_, so no code
    // may take the two in the reverse order.
    std::mutex mu;
    std::condition_variable cv;
    Tray* tray = nullptr;  // null once the Tray is gone
    bool running = false;  // the indicator exists
    bool quit = false;
    bool sync_queued = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Main loop only:
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<TrayItemId, GtkWidget*>> widgets;

  void Sync(Tray* tray);
  static void OnActivate(GtkMenuItem* item, gpointer state);
};

Tray::Tray(Options options) : options_(std::move(options)), backend_(std::make_unique<Backend>()) {
  backend_->state->tray = this;
}

// The lock waits for a Sync in progress; a sync still queued then finds tray null and does not
// touch the Backend, which is gone.
Tray::~Tray() {
  std::lock_guard lock(backend_->state->mu);
  backend_->state->tray = nullptr;
}

// Before the tray runs nothing is queued, as Run's first Sync shows the whole model. After that,
// one queued Sync covers the changes made until it starts, so ten quick setter calls can cost one
// redraw.
void Tray::Changed() {
  auto st = backend_->state;
  {
    std::lock_guard lock(st->mu);
    if (!st->running || st->sync_queued) return;
    st->sync_queued = true;
  }
  Backend* b = backend_.get();
  PostToMain([st, b] {
    std::lock_guard lock(st->mu);
    // Cleared under the lock that Sync runs under: a change made meanwhile waits in Changed and
    // then queues its own Sync, so it is not lost.
    st->sync_queued = false;
    if (st->tray && st->running) b->Sync(st->tray);
  });
}

void Tray::Backend::OnActivate(GtkMenuItem* item, gpointer data) {
  auto* st = static_cast<State*>(data);
  TrayItemId id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "murmel-item"));
  Tray* tray;
  {
    // Released before Click, because a handler that calls a Tray setter ends up in Changed, which
    // takes this mutex again.
    std::lock_guard lock(st->mu);
    tray = st->running ? st->tray : nullptr;
  }
  if (tray) tray->Click(id);
}

// Brings the menu up to the model without rebuilding it: widgets are matched by id and updated,
// new items are appended. With widgets 1 to 4 in place, an added item 5 alone gets a new widget.
// The model has no removal, so no widget has to go. The caller holds state->mu.
void Tray::Backend::Sync(Tray* tray) {
  TrayModel model = tray->Snapshot();
  TrayItemId click_item;
  {
    std::lock_guard lock(tray->mu_);
    click_item = tray->icon_click_item_;
  }
  for (const TrayItem& item : model.items()) {
    GtkWidget* w = nullptr;
    for (auto& [id, widget] : widgets) {
      if (id == item.id) w = widget;
    }
    if (!w) {
      if (item.separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(item.title.c_str());
        g_object_set_data(G_OBJECT(w), "murmel-item", GINT_TO_POINTER(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(OnActivate), state.get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      widgets.emplace_back(item.id, w);
    }
    if (!item.separator) {
      GtkMenuItem* mi = GTK_MENU_ITEM(w);
      if (item.title != gtk_menu_item_get_label(mi))
        gtk_menu_item_set_label(mi, item.title.c_str());
      gtk_widget_set_tooltip_text(w, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
      if (gtk_widget_get_sensitive(w) != item.enabled) gtk_widget_set_sensitive(w, item.enabled);
    }
    // GTK widgets start out invisible, so this is also what first shows a new item.
    gtk_widget_set_visible(w, !item.hidden);
    if (item.id == click_item) app_indicator_set_secondary_activate_target(indicator, w);
  }
  app_indicator_set_title(indicator, model.tooltip().c_str());
  app_indicator_set_icon_full(indicator, IconName(model.icon()), model.tooltip().c_str());
}

Error Tray::Run(const std::function<void()>& ready, const std::function<void()>& exit) {
  // The icon images as files: tray hosts load them by name from the theme path.
  std::string dir = options_.icon_dir;
  if (dir.empty()) dir = std::string(g_get_user_runtime_dir()) + "/murmel/icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("create tray icon folder " + dir + ": " + ec.message());
  for (TrayIcon icon : {TrayIcon::kIdle, TrayIcon::kRecording}) {
    std::string png = TRY(IconPng(icon, 64));
    std::string path = dir + "/" + IconName(icon) + ".png";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << png;
    // Buffered data may be written only at close, so the stream is tested after it.
    f.close();
    if (!f) return Error::New("write tray icon " + path);
  }

  auto st = backend_->state;
  Backend* b = backend_.get();
  Signal shown;
  std::string id = options_.id;
  // Captured by value, as Run may time out and return while this is still queued. Run must not be
  // called on the main loop's own thread: it would block the loop it waits for.
  PostToMain([st, b, shown, dir, id, ready] {
    {
      std::lock_guard lock(st->mu);
      if (!st->tray || st->quit) {
        // Fired with running still false, so Run returns its error at once instead of waiting ten
        // seconds.
        shown.Fire();
        return;
      }
      b->indicator = app_indicator_new(id.c_str(), IconName(TrayIcon::kIdle),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      // The icon folder goes on GTK's icon search path first: the library's XEmbed fallback
      // (used when no StatusNotifierWatcher runs) looks for it there and, when it is missing,
      // reads past the end of the search path list.
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      gchar** paths = nullptr;
      gint n = 0;
      gtk_icon_theme_get_search_path(theme, &paths, &n);
      bool known = false;
      for (gint i = 0; i < n; ++i) known = known || g_strcmp0(paths[i], dir.c_str()) == 0;
      g_strfreev(paths);
      if (!known) gtk_icon_theme_append_search_path(theme, dir.c_str());
      app_indicator_set_icon_theme_path(b->indicator, dir.c_str());
      b->menu = gtk_menu_new();
      g_object_ref_sink(b->menu);
      b->Sync(st->tray);
      app_indicator_set_menu(b->indicator, GTK_MENU(b->menu));
      app_indicator_set_status(b->indicator, APP_INDICATOR_STATUS_ACTIVE);
      // The lock has been held since Sync took its snapshot, so a later change waits in Changed,
      // sees running set and queues another Sync.
      st->running = true;
    }
    // Called unlocked so that it may use Tray setters, and before Fire, so its time counts toward
    // Run's ten seconds.
    if (ready) ready();
    shown.Fire();
  });
  if (!shown.Wait(std::chrono::seconds(10))) {
    return Error::New("the tray could not be shown: the main loop does not run");
  }
  {
    std::unique_lock lock(st->mu);
    if (!st->running) return Error::New("the tray was asked to quit before it was shown");
    st->cv.wait(lock, [&] { return st->quit; });
  }
  Signal gone;
  PostToMain([st, b, gone, exit] {
    {
      std::lock_guard lock(st->mu);
      // Syncs still queued and clicks on the menu see this and do nothing.
      st->running = false;
      if (b->indicator) {
        app_indicator_set_status(b->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_clear_object(&b->indicator);
      }
      if (b->menu) {
        gtk_widget_destroy(b->menu);
        g_object_unref(b->menu);
        b->menu = nullptr;
      }
      b->widgets.clear();
    }
    if (exit) exit();
    gone.Fire();
  });
  if (!gone.Wait(std::chrono::seconds(5))) {
    return Error::New("the tray did not end: the main loop does not run");
  }
  return {};
}

void Tray::Quit() {
  auto st = backend_->state;
  {
    std::lock_guard lock(st->mu);
    // Stays set, so a Quit that comes before Run's wait isn't missed: the wait tests the flag
    // first.
    st->quit = true;
  }
  st->cv.notify_all();
}

}  // namespace murmel::host
