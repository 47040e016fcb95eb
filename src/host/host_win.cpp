// The window host's backend on Win32 and WebView2: a named mutex and a message window for the
// single-instance lock, one frameless top-level window holding one WebView2 controller.
//
// No WebView2 SDK is available to this build: the few COM interfaces used are declared below from
// Microsoft's published WebView2 reference, in their vtable order. The environment comes from
// WebView2Loader.dll when it sits beside the executable, else straight from the installed
// Evergreen runtime (webview2_runtime.h) through its client DLL, as the loader itself does.
//
// The page is served by intercepting requests for https://app.murmel.localhost/ (a name that
// never leaves the machine); the core sees it under its own murmel://app/ addresses. The bridge's
// script posts through a small adapter over chrome.webview.postMessage, and the answers come
// back as web messages carrying the call's number.
#include <windows.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/win32.h"
#include "host/backend.h"
#include "host/host.h"
#include "host/ico.h"
#include "host/tray.h"
#include "host/webview2_runtime.h"

namespace murmel::host {

namespace wv {

// Filled in by the view's add_ methods and passed by value to the matching remove_ ones, so its
// size must stay that of one 64-bit integer.
struct EventRegistrationToken {
  __int64 value;
};
// Crosses the COM boundary by value, so the byte order A, R, G, B is part of the interface;
// OnController fills it in that order.
struct Color {
  BYTE A, R, G, B;
};

// Named ahead of their definitions because the completion handlers below mention them in Invoke.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Handlers we implement: IUnknown plus one Invoke.
MIDL_INTERFACE("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d")
IEnvironmentCompleted : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment * env) = 0;
};
// The controller is lent for the length of Invoke and is null when result is a failure;
// OnController takes a reference of its own to keep it.
MIDL_INTERFACE("6c4819f3-c9b7-4260-8127-c9f5bde7f68c")
IControllerCompleted : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                           ICoreWebView2Controller * controller) = 0;
};
// The event handlers all take (sender, args).
MIDL_INTERFACE("57213f19-00e6-49fa-8e07-898ea01ecbd2")
IEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IUnknown * sender, IUnknown * args) = 0;
};

// Calls go by vtable position, so the getters nobody calls must stay as placeholders. IUnknown
// takes slots 0 to 2, get_IsScriptEnabled is slot 3 and put_AreDevToolsEnabled is slot 10;
// dropping one earlier line would turn that call into a different method.
MIDL_INTERFACE("e562e4f0-d7fa-43ac-8d71-c05150499f00")
ICoreWebView2Settings : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

// Parameters typed IUnknown* or int stand in for interfaces and enums this code has no need to
// name; a pointer or an int has the same place in the call either way. The order of the methods
// must not change.
MIDL_INTERFACE("76eceacb-0462-4d94-ac83-423a6793775e")
ICoreWebView2 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IEventHandler*,
                                                           EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IEventHandler*,
                                                            EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IEventHandler*,
                                                                EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IEventHandler*,
                                                                 EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IEventHandler*,
                                                            EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IEventHandler*,
                                                            EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IEventHandler*,
                                                           EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(IEventHandler*,
                                                           EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IEventHandler*,
                                                             EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(
      EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IEventHandler*,
                                                             EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IEventHandler*,
                                                             EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) = 0;
};

// Ties the view to its parent window: bounds, visibility and lifetime are set here, while the page
// itself is reached through get_CoreWebView2.
MIDL_INTERFACE("4d00c0d1-9434-4eb6-8078-8697a560334f")
ICoreWebView2Controller : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IEventHandler*,
                                                          EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IEventHandler*,
                                                           EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IEventHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IEventHandler*,
                                                              EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};

// Inherits the first controller interface so that its two methods take the slots right after it.
// It is reached through QueryAs, so a runtime without it yields an empty pointer and the
// background colour is left alone.
MIDL_INTERFACE("c979903e-d4ca-4228-92eb-47ee3fa96eab")
ICoreWebView2Controller2 : public ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color) = 0;
};

// The response made here is typed as plain IUnknown because OnResource does nothing with it but
// hand it to put_Response.
MIDL_INTERFACE("b96d755e-0319-4e92-a296-23436f46a1fc")
ICoreWebView2Environment : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, IControllerCompleted*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                              IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IEventHandler*,
                                                                   EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) = 0;
};

// The adapter posts an object, not a string, so OnWebMessage reads get_WebMessageAsJson;
// TryGetWebMessageAsString fails for messages that are not strings.
MIDL_INTERFACE("0f99a40c-e962-4207-9e92-e3d542eff849")
IWebMessageReceivedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) = 0;
};

MIDL_INTERFACE("97055cd4-512c-4264-8b5f-e3f446cea6a5")
IWebResourceRequest : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream**) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) = 0;
};

// GetDeferral is for answers given after the handler has returned; OnResource sets its response
// before returning and needs none.
MIDL_INTERFACE("453e667f-12c7-49d4-be6d-ddbe7956f57a")
IWebResourceRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(IWebResourceRequest**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(int*) = 0;
};

MIDL_INTERFACE("5b495469-e119-438a-9b18-7604f25f2e49")
INavigationStartingEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) = 0;
};

// Setting Handled without supplying a NewWindow means that no window is opened for the request.
MIDL_INTERFACE("34acb11c-fc37-4418-9132-f9c21d1eafb9")
INewWindowRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown**) = 0;
};

// Matches every kind of request, so the filter chooses by address alone.
constexpr int kResourceContextAll = 0;

using CreateWithOptions = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                   IUnknown* options,
                                                   IEnvironmentCompleted* handler);
using CreateInternal = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                                PCWSTR user_data_folder, IUnknown* options,
                                                IEnvironmentCompleted* handler);

}  // namespace wv
}  // namespace murmel::host

// Gives __uuidof an id for the five interfaces that QueryAs is asked for; a new QueryAs target
// needs a line here too. The numbers must equal the MIDL_INTERFACE string of the same type. The
// macro specialises a global template, hence the step out of the namespace and the full type
// names.
__CRT_UUID_DECL(murmel::host::wv::ICoreWebView2Controller2, 0xc979903e, 0xd4ca, 0x4228, 0x92, 0xeb,
                0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab)
__CRT_UUID_DECL(murmel::host::wv::IWebMessageReceivedEventArgs, 0x0f99a40c, 0xe962, 0x4207, 0x9e,
                0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49)
__CRT_UUID_DECL(murmel::host::wv::IWebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe,
                0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
__CRT_UUID_DECL(murmel::host::wv::INavigationStartingEventArgs, 0x5b495469, 0xe119, 0x438a, 0x9b,
                0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49)
__CRT_UUID_DECL(murmel::host::wv::INewWindowRequestedEventArgs, 0x34acb11c, 0xfc37, 0x4418, 0x91,
                0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)

namespace murmel::host {

namespace {

// The origin the view loads the page from, and the core's address for the same file.
constexpr std::string_view kViewOrigin = "https://app.murmel.localhost/";
constexpr wchar_t kViewStart[] = L"https://app.murmel.localhost/index.html";
// The trailing star covers every path and query on the origin, so requests for scripts, styles and
// images reach OnResource as well as the page itself.
constexpr wchar_t kViewFilter[] = L"https://app.murmel.localhost/*";

// The core's murmel://app/<path> for a view address on our origin; empty for anything else.
std::string CoreUri(std::string_view view_uri) {
  // The trailing slash in kViewOrigin is part of the comparison, so a host name that merely begins
  // with ours, or ours with a port added, does not match. An address shorter than the origin fails
  // too, as substr stops at its end.
  if (view_uri.substr(0, kViewOrigin.size()) != kViewOrigin) return "";
  return std::string(kScheme) + "://" + std::string(kAppHost) + "/" +
         std::string(view_uri.substr(kViewOrigin.size()));
}

// What the page's bridge script expects of WebKit's message handler with replies, over WebView2's
// web messages: postMessage(text) gives a Promise settled by the answer with the same number.
constexpr char kAdapterScript[] = R"JS((function () {
  'use strict';
  if (!window.chrome || !window.chrome.webview || (window.webkit && window.webkit.messageHandlers)) return;
  var pending = new Map();
  var next = 1;
  window.chrome.webview.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || typeof m.id !== 'number' || !pending.has(m.id)) return;
    var p = pending.get(m.id);
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  var port = Object.freeze({
    postMessage: function (text) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        window.chrome.webview.postMessage({ id: id, text: text });
      });
    }
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ murmel: port }) }),
    writable: false, configurable: false
  });
})();
)JS";

// Takes over a string that a WebView2 getter allocated with the COM task allocator: copies it,
// then frees it. Null gives an empty string, which is why callers start their pointer at nullptr
// and need not check the getter's result.
std::wstring TakeString(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) ::CoTaskMemFree(s);
  return out;
}

// Owns one COM reference and releases it when destroyed. The three ways in differ in who counts:
// put() and Reset() take over a reference that already exists, Attach() adds one to a borrowed
// pointer. Mixing them up leaks the object or frees it too early.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  // Copying is ruled out so that each counted reference has one holder and is released once;
  // ownership can still be moved.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  // For out-parameters. The old reference is released first, since the callee overwrites the
  // pointer without looking at it.
  T** put() {
    Reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Adds no reference: p must be null or come with one that the caller gives up.
  void Reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  // For pointers lent by the runtime, as in its completion callbacks. The new reference is added
  // before the old one is released, so attaching the pointer already held cannot drop its count to
  // zero in between.
  void Attach(T* p) {
    if (p) p->AddRef();
    Reset(p);
  }

 private:
  T* p_ = nullptr;
};

// A COM object implementing one handler interface with a function.
template <typename Iface, typename... Args>
class Handler final : public Iface {
 public:
  // Args must be exactly the parameter types of Iface's Invoke, otherwise the override below does
  // not compile.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The runtime asks for the handler's own interface, whose id differs per event; every one
    // of them has this object's shape.
    *out = static_cast<Iface*>(this);
    // A pointer handed out by QueryInterface carries a reference that the receiver releases.
    AddRef();
    (void)iid;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local because the object may be gone after the next line
    // and refs_ can no longer be read.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  // Starts at one, the reference of whoever created the object; MakeHandler puts it straight into
  // a Com.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// A new handler object, owned by the caller (who passes it on, where the runtime keeps its own
// reference).
template <typename Iface, typename... Args>
Com<Iface> MakeHandler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  // The new object's initial reference goes in through put(), which adds none, so the count is one
  // on return. The type_identity_t in the signature keeps the compiler from deducing Args from fn,
  // and that lets callers pass a plain lambda.
  Com<Iface> h;
  *h.put() = new Handler<Iface, Args...>(std::move(fn));
  return h;
}

// p's interface T (a reference of its own), or empty when p is null or has no T.
template <typename T>
Com<T> QueryAs(IUnknown* p) {
  // When the query fails the pointer is set to null by COM's rules, so out stays empty and callers
  // need just one test.
  Com<T> out;
  if (p) p->QueryInterface(__uuidof(T), reinterpret_cast<void**>(out.put()));
  return out;
}

// The view's add_<Event> methods; all take the same handler shape.
using AddEvent = HRESULT (STDMETHODCALLTYPE wv::ICoreWebView2::*)(wv::IEventHandler*,
                                                                  wv::EventRegistrationToken*);

// Calls fn with the event's arguments as Args for every time the view raises the event
// (arguments of another kind are ignored). The subscription lasts as long as the view.
template <typename Args>
void Subscribe(wv::ICoreWebView2* view, AddEvent add, std::function<void(Args*)> fn) {
  // The local Com drops its reference when Subscribe returns; the one the view took in the add
  // call keeps the handler and its captured function alive.
  auto handler = MakeHandler<wv::IEventHandler, IUnknown*, IUnknown*>(
      [fn = std::move(fn)](IUnknown*, IUnknown* a) -> HRESULT {
        // args holds a reference until fn returns, so fn gets a borrowed pointer and must not keep
        // it without adding a reference.
        if (auto args = QueryAs<Args>(a)) fn(args.get());
        return S_OK;
      });
  // Required by the add call and then discarded, as nothing here unsubscribes.
  wv::EventRegistrationToken token{};
  (view->*add)(handler.get(), &token);
}

// The same for events whose arguments say nothing.
void Subscribe(wv::ICoreWebView2* view, AddEvent add, std::function<void()> fn) {
  // This overload is picked when Subscribe is called without a template argument, as for the close
  // request and the failed process.
  auto handler = MakeHandler<wv::IEventHandler, IUnknown*, IUnknown*>(
      [fn = std::move(fn)](IUnknown*, IUnknown*) -> HRESULT {
        fn();
        return S_OK;
      });
  wv::EventRegistrationToken token{};
  (view->*add)(handler.get(), &token);
}

// Where a navigation to uri may go: the app's own page stays in the view, web links open in the
// browser, anything else is refused. True when the view may go there.
bool AllowNavigation(const std::string& uri, bool new_window) {
  // The decision is made on the core's own address when uri is on our origin and on uri itself
  // otherwise, so DecideNavigation need not know the view's host name.
  std::string core = CoreUri(uri);
  Navigation n = DecideNavigation(core.empty() ? uri : core, new_window);
  // The browser gets the original uri. The result is then false, so the view itself does not
  // follow the link as well.
  if (n == Navigation::kOpenInBrowser)
    ::ShellExecuteW(nullptr, L"open", win::Widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return n == Navigation::kAllow;
}

// Carries no data: it just wakes the message window to run Drain. It goes to a window and not to
// the thread so that modal loops, such as a message box or a window drag, still dispatch it.
constexpr UINT kPostedMessage = WM_APP + 10;
constexpr char kViewErrorPrefix[] = "murmel cannot show its window: ";
constexpr wchar_t kWindowClass[] = L"murmel-window";
// Run appends the application id, so a later launch finds the window of the same application and
// not that of another one built on this host.
constexpr wchar_t kMessageClass[] = L"murmel-instance";

// What a later launch sends to the first, one word with a semicolon per option: a toggle gives
// "toggle;", a plain launch an empty string. MessageProc searches for the same word, so the two
// must change together.
std::string LaunchText(const Launch& l) {
  std::string t;
  if (l.toggle) t += "toggle;";
  return t;
}

// Declared early for the global pointer below. That pointer is atomic because Windows runs console
// control handlers on a thread of their own.
class WinBackend;
// The backend that console control events (Ctrl+C, closing the console) reach.
std::atomic<WinBackend*> g_console_target{nullptr};

// Window and view state has no lock and belongs to the thread that runs Run(); other threads come
// in through Post. The parts depend on each other in a chain: the controller needs the window and
// the environment, the view needs the controller. Each may be missing at any time, so the methods
// test for what they use.
class WinBackend final : public Backend {
 public:
  // Both references point into the caller's objects, so events and its options must outlive the
  // backend.
  explicit WinBackend(BackendEvents& events) : ev_(events), opt_(events.options()) {}
  // Covers the early returns of Run, which leave without calling Teardown; after a normal run this
  // second call finds nothing left to undo.
  ~WinBackend() override { Teardown(); }

  Result<int> Run(int argc, char** argv) override;
  void Post(std::function<void()> fn) override {
    // Held over both the push and the window test. Teardown clears msg_hwnd_ under the same lock
    // before destroying the window, so no message is posted to a handle that is already destroyed.
    // Before the window exists the function just waits in the queue, and Run drains it at start.
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (msg_hwnd_) ::PostMessageW(msg_hwnd_, kPostedMessage, 0, 0);
  }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // Goes through Post because a window's timer must be set on the thread that owns the window;
    // it also keeps timers_ and next_timer_ on the main loop. The delay counts from when the
    // queued step runs.
    Post([this, delay, fn = std::move(fn)]() mutable {
      // The window may be gone by the time this runs; the function is then dropped, as no timer
      // could fire.
      if (!msg_hwnd_) return;
      UINT_PTR id = next_timer_++;
      // Stored before the timer is set, under the id that WM_TIMER will bring back. Delays below
      // the system minimum of 10 ms are raised to it, so 0 or 3 ms both become 10.
      timers_[id] = std::move(fn);
      ::SetTimer(msg_hwnd_, id,
                 static_cast<UINT>(std::max<int64_t>(delay.count(), USER_TIMER_MINIMUM)), nullptr);
    });
  }
  void Open() override;
  void CreateView(bool automation) override;
  // Goes further than CloseWindow: with the environment released too, the next CreateView starts
  // again at CreateEnvironment.
  void ReleaseView() override {
    DestroyView();
    env_.Reset();
  }
  void StopLoop() override {
    // The flag covers a stop requested before the loop is entered, for instance from OnLaunch; the
    // quit message wakes a loop that is waiting in GetMessageW.
    running_ = false;
    ::PostQuitMessage(0);
  }
  // Just the view goes. The native window and the environment stay, so a later CreateView goes
  // straight to making a controller.
  void CloseWindow() override { DestroyView(); }
  void Show() override {
    if (!hwnd_) return;
    // ShowViewError sets retry_view_, so the first Show after a failure explains it and the next
    // one tries again. A creation still under way or a live view makes a retry pointless.
    if (retry_view_ && !view_ && !creating_) {
      // The runtime may have been installed since the user was told: try again.
      retry_view_ = false;
      // Cleared before the attempt because CreateView can fail at once and put a new reason here,
      // which the test below then shows. A failure that arrives later goes through ViewFailed and
      // hides the window again.
      view_error_.clear();
      CreateView(false);
    }
    if (!view_error_.empty()) {
      ShowViewError();
      return;
    }
    ::ShowWindow(hwnd_, ::IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    ::SetForegroundWindow(hwnd_);
    // A window that was already visible need not receive WM_SHOWWINDOW, so the view is switched on
    // here as well.
    if (controller_) controller_->put_IsVisible(TRUE);
  }
  void Hide() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE);
  }
  void Minimise() override {
    if (hwnd_) ::ShowWindow(hwnd_, SW_MINIMIZE);
  }
  void SetMaximised(bool maximised) override {
    // maximised_ is not touched here; WM_SIZE updates it and reports the change, whether it came
    // from this call or from the user.
    if (hwnd_) ::ShowWindow(hwnd_, maximised ? SW_MAXIMIZE : SW_RESTORE);
  }
  void StartDrag() override {
    // Hands the drag to Windows: the mouse capture is given up, then a press on the caption is
    // simulated, which starts the system's own move loop. SendMessageW returns when the drag is
    // over, and posted functions still run meanwhile.
    if (!hwnd_) return;
    ::ReleaseCapture();
    ::SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
  void RunScript(const std::string& script) override {
    // Without a view the script is dropped, not kept for later.
    if (view_) view_->ExecuteScript(win::Widen(script).c_str(), nullptr);
  }
  void Reload() override {
    // Loads the start page afresh instead of repeating the current document, so state held in the
    // page's address is lost.
    if (view_) view_->Navigate(kViewStart);
  }
  void ReportViewFailure(const std::string& why) override;
  // From any thread.
  void RequestQuit() {
    // Posted, not called, because the caller may be the console handler's thread.
    Post([this] { ev_.OnQuitRequest(); });
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
  static LRESULT CALLBACK MessageProc(HWND, UINT, WPARAM, LPARAM);
  void Drain();
  void Teardown();
  void DestroyView();
  void Layout();
  Error CreateEnvironment();
  void OnEnvironment(wv::ICoreWebView2Environment* env);
  void OnController(wv::ICoreWebView2Controller* controller);
  void OnWebMessage(wv::IWebMessageReceivedEventArgs* args);
  void OnResource(wv::IWebResourceRequestedEventArgs* args);
  void Reply(int64_t id, const Result<Json>& result);
  void ViewFailed(std::string why);
  void ShowViewError();
  void ShowNotice(const std::string& text);

  // Receives everything the user, the page or the system asks for; the backend reports and the
  // core decides.
  BackendEvents& ev_;
  const Options& opt_;
  // Guards queue_ and changes to msg_hwnd_; it is not held while a posted function runs.
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  HWND msg_hwnd_ = nullptr;  // the instance's message window (guarded by mu_ for Post)
  // Null before Open and again once the window is destroyed; the window methods then do nothing.
  HWND hwnd_ = nullptr;
  HANDLE mutex_ = nullptr;
  bool running_ = false;
  // With minimised_, the state last reported to the core, kept so that WM_SIZE reports changes and
  // not every resize.
  bool maximised_ = false;
  bool minimised_ = false;
  // Whether CoInitializeEx succeeded on this thread and so has to be paired with CoUninitialize.
  bool com_ = false;
  std::map<UINT_PTR, std::function<void()>> timers_;  // main loop only
  // Goes up with every use and starts at one, since zero is not a usable timer id.
  UINT_PTR next_timer_ = 1;
  bool creating_ = false;  // an environment or controller is on its way
  // Why the window cannot show its page (the last attempt); empty when it can.
  std::string view_error_;
  // Guards against a second message box, which the first one's own message loop could otherwise
  // open.
  bool notice_open_ = false;
  bool retry_view_ = false;  // the next Show tries to make the view again
  // Outlives the view on CloseWindow, so that the slow first step is not repeated when the view is
  // made again.
  Com<wv::ICoreWebView2Environment> env_;
  Com<wv::ICoreWebView2Controller> controller_;
  Com<wv::ICoreWebView2> view_;
};

// Ctrl+C, Ctrl+Break and closing the console end the application as a quit request does.
BOOL WINAPI OnConsoleControl(DWORD) {
  // Runs on a thread the system creates, so it does no more than post a quit request. FALSE leaves
  // the event to the next handler, by default the one that ends the process; TRUE says it has been
  // dealt with.
  WinBackend* b = g_console_target.load();
  if (!b) return FALSE;
  b->RequestQuit();
  return TRUE;
}

// Decides first whether this process is the one that runs the app. If not, it passes its launch
// options on and returns 0; if so, it sets up COM and the message window and stays in the message
// loop until StopLoop. Windows, COM and the mutex belong to the calling thread, so setup, loop and
// Teardown all happen here.
Result<int> WinBackend::Run(int argc, char** argv) {
  Launch launch;
  // Index 0 is the program's own name. Arguments it does not know are passed over without an
  // error.
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--toggle") launch.toggle = true;
    if (a == "--automation") launch.automation = true;
  }
  // The lock: a named mutex in this session; its first owner runs the app.
  std::string id = opt_.application_id.empty() ? std::string(kAppGuid) : opt_.application_id;
  std::wstring mutex_name = L"Local\\murmel-" + win::Widen(id);
  std::wstring instance_class = std::wstring(kMessageClass) + L"-" + win::Widen(id);
  mutex_ = ::CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (!mutex_) return win::LastError("create the single-instance lock");
  // Must directly follow the creation, before another API call can replace the last error.
  // CreateMutexW also returns a valid handle when the name already exists, so the handle alone
  // does not tell the first launch from a later one.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // A later launch: hand over to the first instance's message window and end.
    HWND first = nullptr;
    // The first instance takes the mutex some time before it creates its message window, so a
    // launch in between has to wait: 50 tries 100 ms apart, about 5 seconds.
    for (int i = 0; i < 50 && !first; i++) {
      first = ::FindWindowExW(HWND_MESSAGE, nullptr, instance_class.c_str(), nullptr);
      if (!first) ::Sleep(100);
    }
    if (!first)
      return Error::New("another murmel is starting or not answering; try again in a moment");
    // The process the user has just started may take the foreground; it passes that right to the
    // first instance before sending, since that one may raise its window while handling the
    // message.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(first, &pid);
    ::AllowSetForegroundWindow(pid);
    std::string text = LaunchText(launch);
    // The 1 is the tag MessageProc checks, and the size leaves out the terminating zero. The text
    // lives on this stack, so the message has to be sent, which waits for the receiver, and cannot
    // be posted.
    COPYDATASTRUCT cds{1, static_cast<DWORD>(text.size()), text.data()};
    ::SendMessageW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
    return 0;
  }
  // The first launch needs the web view's runtime.
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  ::PathRemoveFileSpecW(exe);
  std::wstring loader = std::wstring(exe) + L"\\WebView2Loader.dll";
  // Either source will do: the loader beside the executable or an installed runtime. This is the
  // same choice CreateEnvironment makes later.
  if (::GetFileAttributesW(loader.c_str()) == INVALID_FILE_ATTRIBUTES &&
      !webview2::FindInstalledRuntime()) {
    // Everything but the window works without it (tray, hotkey, dictation): start, say so, and
    // say it again whenever the window is asked for.
    view_error_ = webview2::kMissingRuntimeText;
    std::string text = std::string(kViewErrorPrefix) + view_error_ + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  // WebView2 needs a single-threaded apartment with a message loop. A thread already initialised
  // the same way also counts as success and must be balanced too; one initialised with another
  // model fails here and must not be.
  com_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW mc{};
  mc.cbSize = sizeof mc;
  mc.lpfnWndProc = MessageProc;
  mc.hInstance = inst;
  mc.lpszClassName = instance_class.c_str();
  ::RegisterClassExW(&mc);
  // A child of HWND_MESSAGE is never shown, and later launches look for it under the same parent.
  // The last argument gives MessageProc its backend through WM_NCCREATE.
  HWND msg = ::CreateWindowExW(0, instance_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               inst, this);
  if (!msg) return win::LastError("create the instance window");
  {
    // Other threads may already be calling Post, which reads the handle under this lock.
    std::lock_guard lock(mu_);
    msg_hwnd_ = msg;
  }
  // Set before the handler is registered, so that the handler finds a backend from its first call.
  g_console_target = this;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // Must come before OnLaunch: a StopLoop from there clears it again, and the loop below is then
  // not entered.
  running_ = true;
  ev_.OnLaunch(launch);
  // Functions posted before the message window existed sent no wake-up message, so they are run
  // here.
  Drain();
  MSG m;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (running_ && ::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  Teardown();
  return 0;
}

// Runs queued functions in the order posted until none are left, including those added on the way.
// One wake-up can therefore serve several posts, and the messages left over find an empty queue.
void WinBackend::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      // The lock ends with this block, before fn runs, so that fn can call Post itself without a
      // deadlock.
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// Takes things down against the order they were made: view, window, message window, environment,
// mutex, then COM. Each step tests and clears its own state, so a second call does nothing more.
void WinBackend::Teardown() {
  // First, so that a console event arriving from now on no longer picks up this backend.
  g_console_target = nullptr;
  // The controller is closed while its parent window still exists.
  DestroyView();
  if (hwnd_) {
    ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  HWND msg;
  {
    // Once the handle is cleared under the lock, Post does no more than queue. The window itself
    // is destroyed outside the lock, since that calls MessageProc.
    std::lock_guard lock(mu_);
    msg = msg_hwnd_;
    msg_hwnd_ = nullptr;
  }
  if (msg) ::DestroyWindow(msg);
  // Every COM reference has to be gone before CoUninitialize below.
  env_.Reset();
  if (mutex_) {
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
    mutex_ = nullptr;
  }
  if (com_) ::CoUninitialize();
  // Keeps the destructor's call from uninitialising COM a second time.
  com_ = false;
}

// Close shuts the page down and ends its events, whose handlers hold a plain pointer to this
// backend; releasing the references alone would not be an explicit shutdown. Works with none or
// just some of the parts present.
void WinBackend::DestroyView() {
  view_.Reset();
  if (controller_) controller_->Close();
  controller_.Reset();
}

LRESULT CALLBACK WinBackend::MessageProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // Brings the pointer given to CreateWindowExW, which is stored in the window for all later
  // messages. The message then goes on to the default handler, whose result lets the creation
  // continue.
  if (msg == WM_NCCREATE) {
    ::SetWindowLongPtrW(
        h, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
  }
  // Null for messages that arrive before WM_NCCREATE; those get the default treatment.
  auto* self = reinterpret_cast<WinBackend*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(h, msg, w, l);
  switch (msg) {
    case kPostedMessage: self->Drain(); return 0;
    case WM_TIMER: {
      ::KillTimer(h, w);
      // Killing the timer makes it fire once. A WM_TIMER already in the queue at that moment finds
      // no entry and is ignored.
      auto it = self->timers_.find(w);
      if (it == self->timers_.end()) return 0;
      // Taken out of the map before it runs, because fn may add timers of its own or open a nested
      // message loop.
      auto fn = std::move(it->second);
      self->timers_.erase(it);
      if (fn) fn();
      return 0;
    }
    case WM_COPYDATA: {
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
      // Any process on the desktop can send this message, so the tag and the size are checked
      // before the data is read. The longest text LaunchText makes, "toggle;", is 7 bytes.
      if (!cds || cds->dwData != 1 || cds->cbData > 256) return FALSE;
      // Built with an explicit length, as the sender leaves out the terminating zero.
      std::string text(static_cast<const char*>(cds->lpData), cds->cbData);
      Launch later;
      // Tells the core that the app is already running and this is a repeated launch.
      later.first = false;
      later.toggle = text.find("toggle;") != std::string::npos;
      // The other process waits in SendMessageW until this returns, so a slow OnLaunch delays its
      // exit.
      self->ev_.OnLaunch(later);
      return TRUE;
    }
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (w) self->ev_.OnQuitRequest();
      return 0;
  }
  return ::DefWindowProcW(h, msg, w, l);
}

// Creates the native window hidden and without a page; CreateView fills it and Show makes it
// visible.
void WinBackend::Open() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = inst;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // This colour fills the window before the page has painted, and the thin resize border around
  // the view.
  wc.hbrBackground =
      ::CreateSolidBrush(RGB(opt_.background.r, opt_.background.g, opt_.background.b));
  wc.lpszClassName = kWindowClass;
  // An icon that cannot be read leaves hIcon null, and Windows uses its default one.
  if (auto ico = ReadIco(IdleIconIco()); ico.ok() && !ico->empty()) {
    const IcoImage& big = ico->back();
    // The image is passed as PNG bytes, which this call accepts as icon resource data with format
    // version 0x00030000. The const_cast is there for the signature; the bytes are input.
    wc.hIcon = ::CreateIconFromResourceEx(
        reinterpret_cast<PBYTE>(const_cast<char*>(big.png.data())),
        static_cast<DWORD>(big.png.size()), TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
  }
  ::RegisterClassExW(&wc);
  // The frameless style has no caption but keeps the sizing frame and the minimise and maximise
  // boxes, so that the system still resizes and maximises the window. WM_NCCALCSIZE then hides the
  // frame.
  DWORD style = opt_.frameless
                    ? (WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU)
                    : WS_OVERLAPPEDWINDOW;
  // hwnd_ is assigned when the call returns, so messages handled during creation still see it as
  // null.
  hwnd_ = ::CreateWindowExW(0, kWindowClass, win::Widen(opt_.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, opt_.width, opt_.height, nullptr, nullptr, inst, this);
}

// WebDriver for WebView2 is msedgedriver, which this build does not offer: automation is ignored.
void WinBackend::CreateView(bool /*automation*/) {
  // Starts the chain environment, controller, view, whose later steps arrive as callbacks on this
  // thread. A repeated call while a view exists or is on its way does nothing.
  if (!hwnd_ || view_ || creating_) return;
  creating_ = true;
  // Left over from an earlier view: the first step is skipped and a controller is requested
  // directly.
  if (env_) {
    OnEnvironment(env_.get());
    return;
  }
  // An error here means that nothing was started and no callback will follow, so creating_ is
  // cleared at once; otherwise the callbacks clear it.
  if (Error e = CreateEnvironment()) {
    creating_ = false;
    ViewFailed(e.message());
  }
}

// Starts making the environment; an empty error means that it is under way, not that it exists.
// The outcome comes through the handler, which either passes the environment to OnEnvironment or
// reports the failure.
Error WinBackend::CreateEnvironment() {
  std::string data = opt_.storage_dir;
  if (data.empty()) {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    // GetTempPathW ends its result with a backslash, so the folder name can be added directly.
    data = win::Narrow(tmp) + "murmel-webview";
  }
  std::wstring data_dir = win::Widen(data);
  auto handler = MakeHandler<wv::IEnvironmentCompleted, HRESULT, wv::ICoreWebView2Environment*>(
      [this](HRESULT hr, wv::ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || !env) {
          creating_ = false;
          ViewFailed("the WebView2 environment failed: " + win::SystemMessage(hr));
          // The failure has been dealt with here; the return value tells the runtime that the
          // callback itself ran.
          return S_OK;
        }
        OnEnvironment(env);
        return S_OK;
      });
  // Stays a failure if the DLL loads but lacks the expected entry point, which the check at the
  // end then reports.
  HRESULT hr = E_FAIL;
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  ::PathRemoveFileSpecW(exe);
  std::wstring loader_path = std::wstring(exe) + L"\\WebView2Loader.dll";
  // The altered search path makes the DLL's own dependencies load from its folder and needs a full
  // path, which this is. The module is not freed afterwards, since the environment goes on running
  // its code.
  if (HMODULE loader =
          ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    auto create = reinterpret_cast<wv::CreateWithOptions>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    // The null browser folder makes the loader look for the installed runtime itself.
    if (create) hr = create(nullptr, data_dir.c_str(), nullptr, handler.get());
  } else if (auto runtime = webview2::FindInstalledRuntime()) {
    HMODULE client = ::LoadLibraryExW(win::Widen(runtime->client_dll).c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!client) return win::LastError("load " + runtime->client_dll);
    auto create = reinterpret_cast<wv::CreateInternal>(reinterpret_cast<void*>(
        ::GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create) hr = create(true, 0, data_dir.c_str(), nullptr, handler.get());
  } else {
    return Error::New(webview2::kMissingRuntimeText);
  }
  // Covers failures of the call itself; those that come later reach the handler instead.
  if (FAILED(hr))
    return win::SystemError("create the WebView2 environment", static_cast<DWORD>(hr));
  return {};
}

// The window without its page would be an empty frame with no controls: it stays hidden, and
// the user is told why instead.
void WinBackend::ViewFailed(std::string why) {
  // Recorded first, so that the next Show reports the reason even when nothing is shown now.
  view_error_ = std::move(why);
  std::string text = std::string(kViewErrorPrefix) + view_error_ + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // A hidden window gets no message box: the user has not asked for it, and Show will explain when
  // they do.
  if (hwnd_ && ::IsWindowVisible(hwnd_)) {
    ::ShowWindow(hwnd_, SW_HIDE);
    ShowViewError();
  }
}

// A message box on the main loop: its own loop keeps dispatching this thread's messages (page
// calls, the tray, quitting) while it is open. One at a time.
void WinBackend::ShowNotice(const std::string& text) {
  // A notice requested while another is open is dropped, not queued.
  if (notice_open_) return;
  notice_open_ = true;
  ::MessageBoxW(nullptr, win::Widen(text).c_str(), win::Widen(opt_.title).c_str(),
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  notice_open_ = false;
}

void WinBackend::ShowViewError() {
  // Tested here as well as in ShowNotice so that retry_view_ is not set by a call that showed
  // nothing.
  if (notice_open_) return;
  ShowNotice(std::string(kViewErrorPrefix) + view_error_ +
             ".\n\nDictation still works from the hotkey and the tray menu.");
  // Set once the user has closed the message, so a Show that comes in while it is open does not
  // start a new attempt.
  retry_view_ = true;
}

// Unlike ViewFailed this leaves view_error_ alone, so it does not stop a later Show from showing
// the window.
void WinBackend::ReportViewFailure(const std::string& why) {
  std::string text = std::string(kViewErrorPrefix) + why + ".";
  std::fprintf(stderr, "%s\n", text.c_str());
  ShowNotice(text);
}

void WinBackend::OnEnvironment(wv::ICoreWebView2Environment* env) {
  // The runtime lends env for the callback, so a reference is added; when CreateView passes the
  // stored one there is nothing to do.
  if (env_.get() != env) env_.Attach(env);
  // The window was destroyed while the environment was being made, so there is nothing to put a
  // view in. The environment is kept.
  if (!hwnd_) {
    creating_ = false;
    return;
  }
  auto handler = MakeHandler<wv::IControllerCompleted, HRESULT, wv::ICoreWebView2Controller*>(
      [this](HRESULT hr, wv::ICoreWebView2Controller* c) -> HRESULT {
        // The chain ends here whatever the result. The window is tested again because it may have
        // gone during the wait.
        creating_ = false;
        if (SUCCEEDED(hr) && c && hwnd_) OnController(c);
        return S_OK;
      });
  env->CreateCoreWebView2Controller(hwnd_, handler.get());
}

// Sets the view up in an order that matters: settings, event handlers and scripts come first and
// the navigation last, so that the first page load already finds all of them in place.
void WinBackend::OnController(wv::ICoreWebView2Controller* controller) {
  controller_.Attach(controller);
  controller->get_CoreWebView2(view_.put());
  if (!view_) return;
  if (auto c2 = QueryAs<wv::ICoreWebView2Controller2>(controller))
    c2->put_DefaultBackgroundColor(
        wv::Color{opt_.background.a, opt_.background.r, opt_.background.g, opt_.background.b});
  Com<wv::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    // Called without a buffer it returns the length needed, with the terminating zero, or 0 when
    // the variable is not set: a value of "1" gives 2. The same switch governs the developer tools
    // and the context menu.
    const bool devtools = ::GetEnvironmentVariableW(L"MURMEL_DEVTOOLS", nullptr, 0) > 0;
    settings->put_AreDevToolsEnabled(devtools);
    settings->put_AreDefaultContextMenusEnabled(devtools);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    // The bridge depends on this, as both its calls and its answers travel as web messages.
    settings->put_IsWebMessageEnabled(TRUE);
  }
  wv::ICoreWebView2* view = view_.get();
  using wv::ICoreWebView2;
  // Page files.
  view->AddWebResourceRequestedFilter(kViewFilter, wv::kResourceContextAll);
  Subscribe<wv::IWebResourceRequestedEventArgs>(
      view, &ICoreWebView2::add_WebResourceRequested,
      [this](wv::IWebResourceRequestedEventArgs* args) { OnResource(args); });
  // Bridge messages.
  Subscribe<wv::IWebMessageReceivedEventArgs>(
      view, &ICoreWebView2::add_WebMessageReceived,
      [this](wv::IWebMessageReceivedEventArgs* args) { OnWebMessage(args); });
  // Navigation, in this view and to new windows (never a second view).
  Subscribe<wv::INavigationStartingEventArgs>(
      view, &ICoreWebView2::add_NavigationStarting, [](wv::INavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        // Cancelled unless the address belongs in the view; AllowNavigation has by then opened a
        // web link in the browser.
        if (!AllowNavigation(win::Narrow(TakeString(raw)), false)) args->put_Cancel(TRUE);
      });
  Subscribe<wv::INewWindowRequestedEventArgs>(view, &ICoreWebView2::add_NewWindowRequested,
                                              [](wv::INewWindowRequestedEventArgs* args) {
                                                LPWSTR raw = nullptr;
                                                args->get_Uri(&raw);
                                                // Marks the request as dealt with so that WebView2
                                                // opens no window of its own.
                                                args->put_Handled(TRUE);
                                                // The result is not needed: either the link has gone
                                                // to the browser or nothing happens.
                                                AllowNavigation(win::Narrow(TakeString(raw)), true);
                                              });
  Subscribe(view, &ICoreWebView2::add_WindowCloseRequested, [this] { ev_.OnViewCloseRequest(); });
  Subscribe(view, &ICoreWebView2::add_ProcessFailed, [this] { ev_.OnWebProcessEnded(); });

  // One script, adapter first, because the bridge script needs the message handler that the
  // adapter defines.
  std::wstring scripts = win::Widen(std::string(kAdapterScript) + std::string(BridgeScript()));
  // Applies to documents created from now on, so it has to precede Navigate.
  view_->AddScriptToExecuteOnDocumentCreated(scripts.c_str(), nullptr);
  Layout();
  // The window may have been shown before the controller existed, when WM_SHOWWINDOW had nothing
  // to pass the change to.
  controller_->put_IsVisible(::IsWindowVisible(hwnd_) ? TRUE : FALSE);
  view_->Navigate(kViewStart);
}

// Answers a page request from the built-in assets. The core's address and path are derived from
// the view's, ServePage decides status, headers and body, and the result is wrapped as a WebView2
// response before this returns.
void WinBackend::OnResource(wv::IWebResourceRequestedEventArgs* args) {
  Com<wv::IWebResourceRequest> req;
  if (FAILED(args->get_Request(req.put())) || !req || !env_) return;
  LPWSTR raw = nullptr;
  req->get_Uri(&raw);
  std::string uri = win::Narrow(TakeString(raw));
  std::string core = CoreUri(uri);
  std::string path =
      core.empty() ? ""
                   : core.substr(std::string(kScheme).size() + 3 + std::string(kAppHost).size());
  // The query and fragment do not name a file: "/index.html?v=2" becomes "/index.html". The full
  // address still goes to ServePage in core.
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  PageResponse r = ServePage(opt_.assets, core, path);
  std::string headers;
  // WebView2 takes the headers as one string with a line break between them.
  for (const auto& [name, value] : r.headers) headers += name + ": " + value + "\r\n";
  // The stream holds its own copy of the data, so r may go out of scope while the response is
  // still being read.
  IStream* body = ::SHCreateMemStream(r.data, static_cast<UINT>(r.size));
  Com<IUnknown> response;
  if (SUCCEEDED(env_->CreateWebResourceResponse(body, r.status, win::Widen(r.reason).c_str(),
                                                win::Widen(headers).c_str(), response.put())))
    args->put_Response(response.get());
  // Drops this function's reference; the response holds its own.
  if (body) body->Release();
}

// Turns one adapter message into a bridge call. The sender's address goes along in the core's form
// and is empty for a page not on our origin, so the core can judge who is asking.
void WinBackend::OnWebMessage(wv::IWebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  std::string source = win::Narrow(TakeString(raw));
  // TakeString has freed the first string; if the next getter failed without setting raw, the old
  // pointer would be freed twice.
  raw = nullptr;
  args->get_WebMessageAsJson(&raw);
  std::string json = win::Narrow(TakeString(raw));
  // {"id": n, "text": "..."} from the adapter; anything else is answered by the core's checks.
  int64_t id = -1;
  std::optional<std::string> text;
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // leaves id at -1.
  Json m = Json::parse(json, nullptr, false);
  if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
    id = m["id"].get<int64_t>();
    if (m.contains("text") && m["text"].is_string()) text = m["text"].get<std::string>();
  }
  // Without a number there is no promise in the page to settle; the adapter counts from 1. A
  // message with a number but no text still goes on, with text empty.
  if (id < 0) return;
  ev_.OnBridgeMessage(CoreUri(source), std::move(text),
                      [this, id](const Result<Json>& result) { Reply(id, result); });
}

// Sends the answer back under the call's number, which the adapter uses to find the waiting
// promise.
void WinBackend::Reply(int64_t id, const Result<Json>& result) {
  // The answer may come after the view has been closed, and there is no page left to receive it.
  if (!view_) return;
  Json m = {{"id", id}};
  if (result) {
    m["ok"] = true;
    // The result is encoded on its own and then again as part of the message, so the page receives
    // JSON text in value, not an object.
    m["value"] = EncodeJson(*result);
  } else {
    m["ok"] = false;
    m["error"] = result.error().message();
  }
  view_->PostWebMessageAsJson(win::Widen(EncodeJson(m)).c_str());
}

void WinBackend::Layout() {
  // Called from WM_SIZE too, which arrives before a controller exists; OnController calls it again
  // once there is one.
  if (!controller_ || !hwnd_) return;
  RECT r;
  ::GetClientRect(hwnd_, &r);
  // A frameless window keeps a thin border of its own around the view, where the pointer resizes
  // it (the view would otherwise take every mouse event).
  if (opt_.frameless && !::IsZoomed(hwnd_))
    ::InflateRect(&r, -static_cast<int>(kResizeBorder), -static_cast<int>(kResizeBorder));
  // Bounds are relative to the parent's client area. With a border of n, a frameless client area
  // of 800 by 600 leaves the view 800 - 2n by 600 - 2n.
  controller_->put_Bounds(r);
}

LRESULT CALLBACK WinBackend::WindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    ::SetWindowLongPtrW(
        h, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinBackend*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(h, msg, w, l);
  switch (msg) {
    case WM_NCCALCSIZE:
      // Frameless: the client area is the whole window.
      if (self->opt_.frameless && w) {
        if (::IsZoomed(h)) {
          // A maximised window hangs over the screen's edge by its frame: keep the content on it.
          auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(l);
          // The overhang is the sizing frame plus the padding Windows adds to it; both are needed.
          int frame = ::GetSystemMetrics(SM_CXFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
          ::InflateRect(&p->rgrc[0], -frame, -frame);
        }
        // Returning 0 with the rectangle otherwise unchanged makes the client area equal to the
        // window, which removes the visible frame.
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      // A maximised window has no edges to drag, and Layout gives it no border either.
      if (!self->opt_.frameless || ::IsZoomed(h)) break;
      // These macros keep the sign: on a monitor to the left of or above the main one, screen
      // coordinates are negative.
      POINT pt{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
      ::ScreenToClient(h, &pt);
      RECT r;
      ::GetClientRect(h, &r);
      // The client rectangle starts at 0,0, so right and bottom are its width and height. The view
      // covers the inside, so it is mostly the border that is asked about here.
      switch (ResizeEdgeAt(r.right, r.bottom, pt.x, pt.y)) {
        case ResizeEdge::kNorthWest: return HTTOPLEFT;
        case ResizeEdge::kNorth: return HTTOP;
        case ResizeEdge::kNorthEast: return HTTOPRIGHT;
        case ResizeEdge::kWest: return HTLEFT;
        case ResizeEdge::kEast: return HTRIGHT;
        case ResizeEdge::kSouthWest: return HTBOTTOMLEFT;
        case ResizeEdge::kSouth: return HTBOTTOM;
        case ResizeEdge::kSouthEast: return HTBOTTOMRIGHT;
        case ResizeEdge::kNone: return HTCLIENT;
      }
      break;
    }
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(l);
      mm->ptMinTrackSize.x = self->opt_.min_width;
      mm->ptMinTrackSize.y = self->opt_.min_height;
      return 0;
    }
    case WM_SIZE: {
      // A minimised window keeps the maximised state it comes back to.
      bool min = w == SIZE_MINIMIZED;
      // Maximise, minimise, restore: the states are max, then max with min, then max again, so the
      // core does not see the window leave the maximised state on the way.
      bool max = min ? self->maximised_ : w == SIZE_MAXIMIZED;
      if (max != self->maximised_ || min != self->minimised_) {
        self->maximised_ = max;
        self->minimised_ = min;
        self->ev_.OnWindowState({.maximised = max, .minimised = min});
      }
      self->Layout();
      return 0;
    }
    case WM_MOVE:
      // WebView2 cannot see its parent move and needs this to place its own popups.
      if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SHOWWINDOW:
      // Keeps the view's visibility in step with the window's, so a hidden window does not go on
      // rendering; the default handling still follows.
      if (self->controller_) self->controller_->put_IsVisible(w ? TRUE : FALSE);
      break;
    // The window is not destroyed here: the core decides whether closing hides it or ends the app.
    case WM_CLOSE: self->ev_.OnCloseRequest(); return 0;
    case WM_DESTROY:
      // Clears the handle even when the window is destroyed from outside Teardown, so the other
      // methods stop using it.
      if (self->hwnd_ == h) self->hwnd_ = nullptr;
      return 0;
  }
  return ::DefWindowProcW(h, msg, w, l);
}

}  // namespace

// The backend keeps a reference to events, which must therefore outlive the returned object.
std::unique_ptr<Backend> MakeBackend(BackendEvents& events) {
  return std::make_unique<WinBackend>(events);
}

}  // namespace murmel::host
