// The notification-area (tray) icon: a menu model with the app's items and state rules, shared by
// every platform, and a Tray service that renders it (Linux: Ayatana AppIndicator, a
// StatusNotifierItem with its own fallback when no tray host runs).
//
// Every Tray method may be called from any thread; changes reach the tray service in the order
// they were made. Click handlers run on the tray's thread (on Linux the GTK main loop): anything
// that can block must go to a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace murmel::host {

enum class TrayIcon { kIdle, kRecording };

using TrayItemId = int;

struct TrayItem {
  TrayItemId id = 0;
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool hidden = false;
};

// The menu and icon state, platform-free. Setters return true when they changed something.
class TrayModel {
 public:
  TrayItemId Add(std::string title, std::string tooltip);
  TrayItemId AddSeparator();
  bool SetTitle(TrayItemId id, std::string_view title);
  bool SetTooltipOf(TrayItemId id, std::string_view tooltip);
  bool SetEnabled(TrayItemId id, bool enabled);
  bool SetHidden(TrayItemId id, bool hidden);
  bool SetTooltip(std::string_view tooltip);
  bool SetIcon(TrayIcon icon);

  const std::vector<TrayItem>& items() const { return items_; }
  const TrayItem* Find(TrayItemId id) const;
  const std::string& tooltip() const { return tooltip_; }
  TrayIcon icon() const { return icon_; }

 private:
  TrayItem* FindMutable(TrayItemId id);
  std::vector<TrayItem> items_;
  std::string tooltip_ = "murmel";
  TrayIcon icon_ = TrayIcon::kIdle;
  TrayItemId next_id_ = 1;
};

// Menu texts.
inline constexpr std::string_view kShowTitle = "Show window";
inline constexpr std::string_view kShowTooltip = "Open murmel";
inline constexpr std::string_view kStartTitle = "Start dictation";
inline constexpr std::string_view kStopTitle = "Stop dictation";
inline constexpr std::string_view kTranscribingTitle = "Transcribing\u2026";
inline constexpr std::string_view kStartStopTooltip = "Start or stop dictation";
inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::string_view kQuitTooltip = "Quit murmel";
inline constexpr std::string_view kHotkeyUnavailableTitle = "Hotkey unavailable";

// "murmel", or "murmel · <combo>" when a hotkey combination is known.
std::string BaseTooltip(std::string_view combo);

// How the tray shows a state word of the dictation controller ("started", "recording",
// "transcribing", anything else meaning idle).
struct TrayLook {
  std::string start_stop_title;
  bool start_stop_enabled = true;
  std::string tooltip;
  TrayIcon icon = TrayIcon::kIdle;
  bool operator==(const TrayLook&) const = default;
};
TrayLook LookForWord(std::string_view word, std::string_view combo);

// The two icons: ICO files with six PNG images (16, 24, 32, 48, 64, 256 px), a white microphone
// on a dark (idle) or red (recording) rounded square.
std::string_view IdleIconIco();
std::string_view RecordingIconIco();
// One PNG image of an icon, the largest not above size (the smallest when none is).
Result<std::string> IconPng(TrayIcon icon, int size);

class Tray {
 public:
  struct Options {
    // The tray service's id for the icon (Linux: the StatusNotifierItem id).
    std::string id = "murmel";
    // Where the icon images are written for tray services that load icons from files.
    std::string icon_dir;
  };
  explicit Tray(Options options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray: shows the icon with the current model, calls ready on the tray's thread once
  // it is shown, and blocks until Quit(); then removes the icon, calls exit and returns. An
  // error when the icon cannot be created (ready is then never called). Run at most once; on
  // Linux the window host's main loop must be running (it is the tray's thread).
  Error Run(const std::function<void()>& ready, const std::function<void()>& exit);
  // Asks Run to end; harmless before Run and when repeated.
  void Quit();

  TrayItemId AddItem(std::string title, std::string tooltip, std::function<void()> on_click);
  TrayItemId AddSeparator();
  void SetTitle(TrayItemId id, std::string_view title);
  void SetItemTooltip(TrayItemId id, std::string_view tooltip);
  void SetEnabled(TrayItemId id, bool enabled);
  void SetHidden(TrayItemId id, bool hidden);
  void SetOnClick(TrayItemId id, std::function<void()> on_click);
  // The icon's tooltip (Linux: the indicator's title, which tray hosts show as its name).
  void SetTooltip(std::string_view tooltip);
  void SetIcon(TrayIcon icon);
  // The item that a click on the icon itself activates, where the tray service reports such
  // clicks (Linux: the middle click; a left click opens the menu there).
  void SetIconClickItem(TrayItemId id);

  // A copy of the current model (for tests and the platform backend).
  TrayModel Snapshot() const;
  // Runs the click handler of an item, as the tray service does on a click (disabled or
  // hidden items do nothing).
  void Click(TrayItemId id);

  struct Backend;

 private:
  void Changed();
  Options options_;
  mutable std::mutex mu_;
  TrayModel model_;
  std::vector<std::pair<TrayItemId, std::function<void()>>> handlers_;
  TrayItemId icon_click_item_ = 0;
  std::unique_ptr<Backend> backend_;
  friend struct Backend;
};

// The app's standard menu: "Show window", "Start dictation", a separator and "Quit", with their
// tooltips and handlers.
struct StandardMenu {
  TrayItemId show = 0;
  TrayItemId start_stop = 0;
  TrayItemId separator = 0;
  TrayItemId quit = 0;
};
StandardMenu AddStandardMenu(Tray& tray, std::function<void()> on_show,
                             std::function<void()> on_start_stop, std::function<void()> on_quit);
// Applies a look: the start/stop item's title and enabled state, the tooltip and the icon.
void ApplyLook(Tray& tray, TrayItemId start_stop, const TrayLook& look);
// Adds the disabled "Hotkey unavailable" item at the end of the menu with text as its tooltip.
TrayItemId AddHotkeyUnavailable(Tray& tray, std::string_view text);

}  // namespace murmel::host
