// Windows: the notification-area icon through Shell_NotifyIcon, owned by a hidden window whose
// message loop is the tray's thread (the thread that calls Run). Model changes reach it as a
// posted message; the menu is built from the current model when it opens.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>

#include "base/win32.h"
#include "host/ico.h"
#include "host/tray.h"

namespace murmel::host {

namespace {

constexpr UINT kCallbackMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kSyncMessage = WM_APP + 2;      // the model changed
constexpr UINT kIconId = 1;
// Item 3, for example, becomes command 1003, and WM_COMMAND subtracts the base again.
constexpr UINT_PTR kCommandBase = 1000;  // menu command = base + item id
constexpr wchar_t kWindowClass[] = L"murmel-tray";

// An icon of the ICO file at the size the notification area uses.
HICON LoadIco(std::string_view ico, int size) {
  auto images = ReadIco(ico);
  if (!images.ok() || images->empty()) return nullptr;
  // The smallest image at least `size` wide, else the largest.
  const IcoImage* best = nullptr;
  for (const auto& im : *images) {
    // With size 20 and images of 16, 24 and 32 px, 16 is taken first, 24 replaces it as the first
    // one large enough, and 32 loses because it is wider than needed. With size 300 the second
    // test climbs to the widest image.
    if (im.width >= size && (!best || best->width < size || im.width < best->width)) best = &im;
    if (!best || (best->width < size && im.width > best->width)) best = &im;
  }
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(best->png.data())),
                                    static_cast<DWORD>(best->png.size()), TRUE, 0x00030000, size,
                                    size, LR_DEFAULTCOLOR);
}

// cap counts the terminator: with cap 128 a text of 200 units is cut to 127 and dst[127] is the
// closing zero. cap must be at least 1.
void CopyText(wchar_t* dst, size_t cap, const std::string& text) {
  std::wstring w = win::Widen(text);
  if (w.size() >= cap) w.resize(cap - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = 0;
}

}  // namespace

struct Tray::Backend {
  struct State {
    std::mutex mu;
    Tray* tray = nullptr;  // null once the Tray is gone
    HWND hwnd = nullptr;   // the tray's window while Run runs
    bool quit = false;
    bool sync_queued = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Tray thread only:
  HICON icons[2] = {nullptr, nullptr};
  bool added = false;
  UINT taskbar_created = 0;

  // The window and kIconId together name the icon, so Add, Sync and Remove must use the same pair.
  // NIF_SHOWTIP is needed because version 4 otherwise suppresses the standard tooltip.
  NOTIFYICONDATAW Data(HWND hwnd, const TrayModel& model) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = icons[model.icon() == TrayIcon::kRecording ? 1 : 0];
    CopyText(nid.szTip, sizeof nid.szTip / sizeof nid.szTip[0], model.tooltip());
    return nid;
  }

  bool Add(HWND hwnd, Tray* tray) {
    NOTIFYICONDATAW nid = Data(hwnd, tray->Snapshot());
    if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    // The version has to be set again after each NIM_ADD; Proc decodes the icon's events in the
    // version 4 layout.
    nid.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
    added = true;
    return true;
  }

  void Sync(HWND hwnd, Tray* tray) {
    if (!added) return;
    NOTIFYICONDATAW nid = Data(hwnd, tray->Snapshot());
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void Remove(HWND hwnd) {
    if (!added) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    added = false;
  }

  // Without TPM_RETURNCMD the choice arrives at Proc as WM_COMMAND, and Click then checks the item
  // against the current model, which may have moved on from this copy.
  void ShowMenu(HWND hwnd, Tray* tray) {
    TrayModel model = tray->Snapshot();
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    for (const TrayItem& item : model.items()) {
      if (item.hidden) continue;
      if (item.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      std::wstring title = win::Widen(item.title);
      ::AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED),
                    kCommandBase + static_cast<UINT_PTR>(item.id), title.c_str());
    }
    POINT pt;
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only while our window is in front.
    ::SetForegroundWindow(hwnd);
    ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto* b = reinterpret_cast<Backend*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      return ::DefWindowProcW(hwnd, msg, w, l);
    }
    if (!b) return ::DefWindowProcW(hwnd, msg, w, l);
    Tray* tray;
    {
      // Released before the message is handled: click handlers can call setters, whose Changed
      // takes this mutex again.
      std::lock_guard lock(b->state->mu);
      tray = b->state->tray;
    }
    // The number is known only at run time, so it can't be a case label. A failed registration
    // gives 0, which is also WM_NULL, the message ShowMenu posts; without the second test that
    // would add the icon again.
    if (msg == b->taskbar_created && b->taskbar_created != 0) {
      // Explorer restarted: the icon has to be added again.
      b->added = false;
      if (tray) b->Add(hwnd, tray);
      return 0;
    }
    switch (msg) {
      case kSyncMessage: {
        {
          std::lock_guard lock(b->state->mu);
          // Cleared before Sync takes its snapshot, so a change that comes later posts a new
          // message rather than being lost.
          b->state->sync_queued = false;
        }
        if (tray) b->Sync(hwnd, tray);
        return 0;
      }
      case kCallbackMessage: {
        // NOTIFYICON_VERSION_4: the event in the low word of lParam.
        UINT event = LOWORD(l);
        if (!tray) return 0;
        if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK || event == NIN_SELECT ||
            event == NIN_KEYSELECT) {
          TrayItemId item;
          {
            // mu_ is released before Click, which locks it itself. An item of 0 means none was
            // set, as ids start at 1.
            std::lock_guard lock(tray->mu_);
            item = tray->icon_click_item_;
          }
          if (item) tray->Click(item);
        } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
          b->ShowMenu(hwnd, tray);
        }
        return 0;
      }
      case WM_COMMAND: {
        UINT_PTR cmd = LOWORD(w);
        if (tray && cmd > kCommandBase) tray->Click(static_cast<TrayItemId>(cmd - kCommandBase));
        return 0;
      }
      case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
      case WM_DESTROY:
        // Removed while the window handle that names the icon is still valid; the quit message
        // then ends the loop in Run.
        b->Remove(hwnd);
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, w, l);
  }
};

Tray::Tray(Options options) : options_(std::move(options)), backend_(std::make_unique<Backend>()) {
  backend_->state->tray = this;
}

Tray::~Tray() {
  std::lock_guard lock(backend_->state->mu);
  backend_->state->tray = nullptr;
}

void Tray::Changed() {
  auto st = backend_->state;
  std::lock_guard lock(st->mu);
  if (!st->hwnd || st->sync_queued) return;
  // Set only when the post worked, otherwise later changes would rely on a message that never
  // comes. Posting doesn't wait for the window to handle the message, so the lock can be held
  // across it.
  if (::PostMessageW(st->hwnd, kSyncMessage, 0, 0)) st->sync_queued = true;
}

Error Tray::Run(const std::function<void()>& ready, const std::function<void()>& exit) {
  Backend* b = backend_.get();
  auto st = b->state;
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Backend::Proc;
  wc.hInstance = inst;
  wc.lpszClassName = kWindowClass;
  // An existing class is accepted: it stays registered after Run, so a second Tray in the process
  // finds it there.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return win::LastError("register tray window class");
  b->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level hidden window (not message-only): TaskbarCreated is broadcast to top-level
  // windows only.
  HWND hwnd =
      ::CreateWindowExW(0, kWindowClass, L"murmel tray", 0, 0, 0, 0, 0, nullptr, nullptr, inst, b);
  if (!hwnd) return win::LastError("create tray window");
  int size = ::GetSystemMetrics(SM_CXSMICON);
  if (size <= 0) size = 16;
  // Loaded before Add, whose Data picks the handle from icons; index 1 is the recording icon.
  b->icons[0] = LoadIco(IdleIconIco(), size);
  b->icons[1] = LoadIco(RecordingIconIco(), size);
  auto cleanup_icons = [b] {
    for (HICON& i : b->icons) {
      if (i) ::DestroyIcon(i);
      i = nullptr;
    }
  };
  {
    std::lock_guard lock(st->mu);
    if (st->quit || !st->tray) {
      ::DestroyWindow(hwnd);
      cleanup_icons();
      return Error::New("the tray was asked to quit before it was shown");
    }
    // From here on Changed and Quit can post to the window, even before Add has run; their
    // messages wait for the loop below.
    st->hwnd = hwnd;
  }
  if (!b->Add(hwnd, this)) {
    Error e = win::LastError("show tray icon");
    {
      std::lock_guard lock(st->mu);
      st->hwnd = nullptr;
    }
    ::DestroyWindow(hwnd);
    cleanup_icons();
    return e;
  }
  if (ready) ready();
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  {
    std::lock_guard lock(st->mu);
    st->hwnd = nullptr;
  }
  // After a WM_CLOSE the window is already destroyed; this covers a loop that ended on a
  // GetMessageW failure. The icon images go last, once the tray icon no longer uses them.
  if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
  cleanup_icons();
  if (exit) exit();
  return {};
}

void Tray::Quit() {
  auto st = backend_->state;
  std::lock_guard lock(st->mu);
  st->quit = true;
  // Posted, because a window can be destroyed only by the thread that created it, and Quit may run
  // on another.
  if (st->hwnd) ::PostMessageW(st->hwnd, WM_CLOSE, 0, 0);
}

}  // namespace murmel::host
