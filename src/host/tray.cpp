/*
 * Holds the tray's menu state and click handlers apart from the platform code that draws them. A
 * Tray setter changes the TrayModel under mu_, releases the lock and calls Changed, through which
 * the platform backend takes a Snapshot and redraws. Clicks come back the other way through Click,
 * which looks up the item and runs its handler. The free functions turn dictation states into
 * texts and icons and apply them through the same setters.
 */
#include "host/tray.h"

#include <algorithm>
#include <cstdlib>

#include "host/ico.h"

namespace murmel::host {

// Ids count up from 1 and are not reused, separators included, so 0 can mean no item. Items stay
// in the order added, which is the menu's order.
TrayItemId TrayModel::Add(std::string title, std::string tooltip) {
  TrayItem item;
  item.id = next_id_++;
  item.title = std::move(title);
  item.tooltip = std::move(tooltip);
  items_.push_back(std::move(item));
  return items_.back().id;
}

TrayItemId TrayModel::AddSeparator() {
  TrayItem item;
  item.id = next_id_++;
  item.separator = true;
  items_.push_back(std::move(item));
  return items_.back().id;
}

// The pointer goes into items_ and is invalid after the next Add or AddSeparator, which may move
// the vector's storage.
const TrayItem* TrayModel::Find(TrayItemId id) const {
  for (const auto& i : items_) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

TrayItem* TrayModel::FindMutable(TrayItemId id) {
  return const_cast<TrayItem*>(static_cast<const TrayModel*>(this)->Find(id));
}

// An unknown id gives false just like an equal value, and Tray skips the redraw in both cases.
bool TrayModel::SetTitle(TrayItemId id, std::string_view title) {
  TrayItem* i = FindMutable(id);
  if (!i || i->title == title) return false;
  i->title = std::string(title);
  return true;
}

bool TrayModel::SetTooltipOf(TrayItemId id, std::string_view tooltip) {
  TrayItem* i = FindMutable(id);
  if (!i || i->tooltip == tooltip) return false;
  i->tooltip = std::string(tooltip);
  return true;
}

bool TrayModel::SetEnabled(TrayItemId id, bool enabled) {
  TrayItem* i = FindMutable(id);
  if (!i || i->enabled == enabled) return false;
  i->enabled = enabled;
  return true;
}

bool TrayModel::SetHidden(TrayItemId id, bool hidden) {
  TrayItem* i = FindMutable(id);
  if (!i || i->hidden == hidden) return false;
  i->hidden = hidden;
  return true;
}

bool TrayModel::SetTooltip(std::string_view tooltip) {
  if (tooltip_ == tooltip) return false;
  tooltip_ = std::string(tooltip);
  return true;
}

bool TrayModel::SetIcon(TrayIcon icon) {
  if (icon_ == icon) return false;
  icon_ = icon;
  return true;
}

std::string BaseTooltip(std::string_view combo) {
  if (combo.empty()) return "murmel";
  return "murmel \u00b7 " + std::string(combo);
}

// With word "recording" and combo "F9" the tooltip is "murmel · F9 · recording" and the item
// offers to stop; while transcribing the item is disabled and the icon is already the idle one.
TrayLook LookForWord(std::string_view word, std::string_view combo) {
  std::string base = BaseTooltip(combo);
  if (word == "started" || word == "recording") {
    return {std::string(kStopTitle), true, base + " \u00b7 recording", TrayIcon::kRecording};
  }
  if (word == "transcribing") {
    return {std::string(kTranscribingTitle), false, base + " \u00b7 transcribing", TrayIcon::kIdle};
  }
  return {std::string(kStartTitle), true, base, TrayIcon::kIdle};
}

Result<std::string> IconPng(TrayIcon icon, int size) {
  auto images = ReadIco(icon == TrayIcon::kRecording ? RecordingIconIco() : IdleIconIco());
  if (!images) return Error::Wrap("tray icon", images.error());
  const IcoImage* best = nullptr;
  const IcoImage* smallest = nullptr;
  // With images of 16, 24 and 32 px, size 30 gives 24, while size 10 fits none and falls back to
  // 16.
  for (const auto& img : *images) {
    if (!smallest || img.width < smallest->width) smallest = &img;
    if (img.width <= size && (!best || img.width > best->width)) best = &img;
  }
  return (best ? best : smallest)->png;
}

TrayItemId Tray::AddItem(std::string title, std::string tooltip, std::function<void()> on_click) {
  TrayItemId id;
  {
    // Item and handler go in under one lock, so Click can't see the item without its handler.
    std::lock_guard lock(mu_);
    id = model_.Add(std::move(title), std::move(tooltip));
    handlers_.emplace_back(id, std::move(on_click));
  }
  Changed();
  return id;
}

TrayItemId Tray::AddSeparator() {
  TrayItemId id;
  {
    std::lock_guard lock(mu_);
    id = model_.AddSeparator();
  }
  Changed();
  return id;
}

// Changed must run after mu_ is released: the Linux backend takes mu_ while holding its own state
// lock, so the reverse order could deadlock.
#define MURMEL_TRAY_SET(expr)  \
  bool changed;                \
  {                            \
    std::lock_guard lock(mu_); \
    changed = (expr);          \
  }                            \
  if (changed) Changed();

void Tray::SetTitle(TrayItemId id, std::string_view title) {
  MURMEL_TRAY_SET(model_.SetTitle(id, title))
}
void Tray::SetItemTooltip(TrayItemId id, std::string_view tooltip) {
  MURMEL_TRAY_SET(model_.SetTooltipOf(id, tooltip))
}
void Tray::SetEnabled(TrayItemId id, bool enabled) {
  MURMEL_TRAY_SET(model_.SetEnabled(id, enabled))
}
void Tray::SetHidden(TrayItemId id, bool hidden) { MURMEL_TRAY_SET(model_.SetHidden(id, hidden)) }
void Tray::SetTooltip(std::string_view tooltip) { MURMEL_TRAY_SET(model_.SetTooltip(tooltip)) }
void Tray::SetIcon(TrayIcon icon) { MURMEL_TRAY_SET(model_.SetIcon(icon)) }
#undef MURMEL_TRAY_SET

void Tray::SetOnClick(TrayItemId id, std::function<void()> on_click) {
  std::lock_guard lock(mu_);
  for (auto& [hid, fn] : handlers_) {
    if (hid == id) {
      fn = std::move(on_click);
      return;
    }
  }
  handlers_.emplace_back(id, std::move(on_click));
}

// The id is kept outside the model, so a Snapshot doesn't carry it and the backends read it under
// mu_.
void Tray::SetIconClickItem(TrayItemId id) {
  {
    std::lock_guard lock(mu_);
    icon_click_item_ = id;
  }
  Changed();
}

TrayModel Tray::Snapshot() const {
  std::lock_guard lock(mu_);
  return model_;
}

void Tray::Click(TrayItemId id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    const TrayItem* item = model_.Find(id);
    // Checked against the live model, since an open menu may show an older state.
    if (!item || item->separator || !item->enabled || item->hidden) return;
    for (auto& [hid, f] : handlers_) {
      if (hid == id) fn = f;
    }
  }
  // Runs a copy with mu_ released, so the handler may call Tray methods, even SetOnClick on its
  // own item.
  if (fn) fn();
}

StandardMenu AddStandardMenu(Tray& tray, std::function<void()> on_show,
                             std::function<void()> on_start_stop, std::function<void()> on_quit) {
  StandardMenu m;
  m.show = tray.AddItem(std::string(kShowTitle), std::string(kShowTooltip), std::move(on_show));
  m.start_stop = tray.AddItem(std::string(kStartTitle), std::string(kStartStopTooltip),
                              std::move(on_start_stop));
  m.separator = tray.AddSeparator();
  m.quit = tray.AddItem(std::string(kQuitTitle), std::string(kQuitTooltip), std::move(on_quit));
  return m;
}

void ApplyLook(Tray& tray, TrayItemId start_stop, const TrayLook& look) {
  tray.SetTitle(start_stop, look.start_stop_title);
  tray.SetEnabled(start_stop, look.start_stop_enabled);
  tray.SetTooltip(look.tooltip);
  tray.SetIcon(look.icon);
}

TrayItemId AddHotkeyUnavailable(Tray& tray, std::string_view text) {
  // The null handler makes Click do nothing in the moment before the item is disabled.
  TrayItemId id = tray.AddItem(std::string(kHotkeyUnavailableTitle), std::string(text), nullptr);
  tray.SetEnabled(id, false);
  return id;
}

}  // namespace murmel::host
