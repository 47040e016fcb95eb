// Windows: toasts through the WinRT toast notifier, once more through a hidden PowerShell script
// when that fails. The Windows SDK's WinRT headers for toasts are not available to this build,
// so the few interfaces used are declared here from their published definitions
// (Windows.UI.Notifications, Windows.Data.Xml.Dom).
#include <windows.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <random>

#include "base/process.h"
#include "base/try.h"
#include "base/win32.h"
#include "config/config.h"
#include "notify/notify.h"

namespace murmel::notify {

namespace {

// ---- WinRT declarations (vtable order as published) ----

// Windows.Data.Xml.Dom.IXmlDocumentIO
MIDL_INTERFACE("6cd0e74e-ee65-4489-9ebf-ca43e87ba637")
IXmlDocumentIO : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable * settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable * file,
                                                    IInspectable * *operation) = 0;
};
// Windows.Data.Xml.Dom.IXmlDocument (used only as a pointer)
constexpr IID kIID_IXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

// Windows.UI.Notifications.IToastNotificationFactory
MIDL_INTERFACE("04124b20-82c6-4229-b109-fd9ed4662b53")
IToastNotificationFactory : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable * content,
                                                            IInspectable * *notification) = 0;
};

// Windows.UI.Notifications.IToastNotifier
MIDL_INTERFACE("75927b93-03f3-41ec-91d3-6e5bac1b38e7")
IToastNotifier : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable * scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable * scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable * *result) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
MIDL_INTERFACE("50ac103f-d235-4598-bbef-98fe4d1a3ad4")
IToastNotificationManagerStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier * *notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING app_id,
                                                              IToastNotifier * *notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** content) = 0;
};

}  // namespace
}  // namespace murmel::notify

// Gives each interface the id that __uuidof returns below. The macro has to stand at global scope,
// which is why the namespaces close above and open again below. The numbers must equal the strings
// in MIDL_INTERFACE, since objects and factories are asked for their interfaces by these ids.
__CRT_UUID_DECL(murmel::notify::IXmlDocumentIO, 0x6cd0e74e, 0xee65, 0x4489, 0x9e, 0xbf, 0xca, 0x43,
                0xe8, 0x7b, 0xa6, 0x37)
__CRT_UUID_DECL(murmel::notify::IToastNotificationFactory, 0x04124b20, 0x82c6, 0x4229, 0xb1, 0x09,
                0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53)
__CRT_UUID_DECL(murmel::notify::IToastNotifier, 0x75927b93, 0x03f3, 0x41ec, 0x91, 0xd3, 0x6e, 0x5b,
                0xac, 0x1b, 0x38, 0xe7)
__CRT_UUID_DECL(murmel::notify::IToastNotificationManagerStatics, 0x50ac103f, 0xd235, 0x4598, 0xbb,
                0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4)

namespace murmel::notify {

namespace {

// Owns one COM reference and releases it at the end of its scope. Copying is off because two
// owners would release the same reference twice. put() does not release a pointer already held, so
// each object here is filled once.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** put() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Owns a WinRT string. When creation fails the handle stays null, which WinRT reads as the empty
// string.
class HString {
 public:
  explicit HString(const std::wstring& s) {
    if (FAILED(::WindowsCreateString(s.c_str(), static_cast<UINT32>(s.size()), &h_))) h_ = nullptr;
  }
  ~HString() {
    if (h_) ::WindowsDeleteString(h_);
  }
  HSTRING get() const { return h_; }

 private:
  HSTRING h_ = nullptr;
};

murmel::Error HR(const char* what, HRESULT hr) {
  return win::SystemError(what, static_cast<DWORD>(hr));
}

// The toast through the WinRT notifier of the application id.
murmel::Error PostWinRT(const std::string& app_id, const std::string& xml) {
  // RPC_E_CHANGED_MODE means the thread already belongs to an apartment of another kind. The
  // runtime can be used all the same, so only other failures end the attempt.
  HRESULT init = ::RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return HR("initialise Windows Runtime", init);
  // The work sits in a lambda so that its COM pointers and strings are gone before RoUninitialize;
  // releasing an object after the runtime was closed could crash.
  murmel::Error err = [&]() -> murmel::Error {
    HString doc_class(L"Windows.Data.Xml.Dom.XmlDocument");
    Com<IInspectable> doc;
    if (HRESULT hr = ::RoActivateInstance(doc_class.get(), doc.put()); FAILED(hr))
      return HR("create XML document", hr);
    // The document is one object seen through three interfaces: IInspectable from the activation,
    // IXmlDocumentIO to load the text, and IXmlDocument, which the toast factory expects as
    // content.
    Com<IXmlDocumentIO> io;
    if (HRESULT hr =
            doc->QueryInterface(__uuidof(IXmlDocumentIO), reinterpret_cast<void**>(io.put()));
        FAILED(hr))
      return HR("create XML document", hr);
    HString text(win::Widen(xml));
    if (HRESULT hr = io->LoadXml(text.get()); FAILED(hr)) return HR("load toast XML", hr);
    Com<IInspectable> xml_doc;
    if (HRESULT hr =
            doc->QueryInterface(kIID_IXmlDocument, reinterpret_cast<void**>(xml_doc.put()));
        FAILED(hr))
      return HR("load toast XML", hr);

    HString toast_class(L"Windows.UI.Notifications.ToastNotification");
    Com<IToastNotificationFactory> factory;
    // ToastNotification takes its document at creation, so it is made through a factory rather
    // than RoActivateInstance.
    if (HRESULT hr =
            ::RoGetActivationFactory(toast_class.get(), __uuidof(IToastNotificationFactory),
                                     reinterpret_cast<void**>(factory.put()));
        FAILED(hr))
      return HR("create toast", hr);
    Com<IInspectable> toast;
    if (HRESULT hr = factory->CreateToastNotification(xml_doc.get(), toast.put()); FAILED(hr))
      return HR("create toast", hr);

    HString manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
    Com<IToastNotificationManagerStatics> manager;
    if (HRESULT hr = ::RoGetActivationFactory(manager_class.get(),
                                              __uuidof(IToastNotificationManagerStatics),
                                              reinterpret_cast<void**>(manager.put()));
        FAILED(hr))
      return HR("open toast notifier", hr);
    Com<IToastNotifier> notifier;
    // The id is passed explicitly because a program without a package has no identity of its own
    // to offer. Push passes kAppID, the name under which Configure writes the registration.
    HString id(win::Widen(app_id));
    if (HRESULT hr = manager->CreateToastNotifierWithId(id.get(), notifier.put()); FAILED(hr))
      return HR("open toast notifier", hr);
    if (HRESULT hr = notifier->Show(toast.get()); FAILED(hr)) return HR("show toast", hr);
    return {};
  }();
  // Only a successful RoInitialize is to be balanced, S_FALSE for an already initialised thread
  // included. After RPC_E_CHANGED_MODE the call would undo somebody else's initialisation.
  if (SUCCEEDED(init)) ::RoUninitialize();
  return err;
}

std::string TempFolder() {
  // GetTempPathW returns the length without the final null, or the size it needs when the buffer
  // is too small. Its path ends in a backslash, as the fallback does, so the caller appends the
  // file name directly.
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".\\";
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace

// The fallback poster: the script in a fresh temporary file, run by a hidden PowerShell.
murmel::Error PushHiddenPowerShell(const std::string& app_id, const std::string& xml) {
  // The star splits the pattern in two: with 4711 as the random number the name becomes
  // murmel-toast-4711.ps1.
  std::string pattern = kFallbackScriptPattern;
  size_t star = pattern.find('*');
  std::random_device rd;
  std::string path;
  win::Handle h;
  // CREATE_NEW refuses a name that already exists, so the script goes into a file this call made
  // itself. Only that refusal is worth another number, up to 100 tries; another error would likely
  // come back each time and ends the loop.
  for (int i = 0; i < 100 && !h.valid(); i++) {
    path = TempFolder() + pattern.substr(0, star) + std::to_string(rd()) + pattern.substr(star + 1);
    h.Reset(::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.valid()) return win::LastError("create " + path);
  std::wstring wpath = win::Widen(path);
  // PowerShell opens the script by its path, so the file must outlive Wait below; the deletion
  // therefore hangs on the end of the function and not on a line after Start.
  struct Remove {
    std::wstring p;
    ~Remove() { ::DeleteFileW(p.c_str()); }
  } remove{wpath};
  std::string file = FallbackScriptFile(app_id, xml);
  DWORD written = 0;
  if (!::WriteFile(h.get(), file.data(), static_cast<DWORD>(file.size()), &written, nullptr) ||
      written != file.size())
    return win::LastError("write " + path);
  // The file was opened without sharing, so PowerShell could not read it while the handle is open.
  // Release gives the handle up first, which keeps h from closing it a second time.
  if (!::CloseHandle(h.Release())) return win::LastError("close " + path);

  Process::Options o;
  o.argv = FallbackArgs(path);
  o.out = Process::Stdio::Pipe;
  o.err = Process::Stdio::Pipe;
  o.hide_window = true;
  auto p = Process::Start(o);
  if (!p.ok()) return FallbackError("hidden PowerShell toast", "", p.error());
  auto out = (*p)->ReadToEnd();
  if (murmel::Error e = (*p)->Wait())
    return FallbackError("hidden PowerShell toast", out.out + out.err, e);
  return {};
}

murmel::Error Configure(std::string_view ico) {
  auto dir = TRY(config::Dir());
  TRY(config::MkdirAll(dir));
  const std::string ico_path = dir + "\\icon.ico";
  std::wstring wico = win::Widen(ico_path);
  std::string existing;
  bool readable = false;
  {
    // The block closes this handle before the file is opened again for writing; that open allows
    // no sharing and would fail against our own reader.
    win::Handle f(::CreateFileW(wico.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr));
    if (f.valid()) {
      LARGE_INTEGER size{};
      // Files of 64 MiB (1 << 26 = 67108864 bytes) and more are not loaded; they count as
      // different and are overwritten.
      if (::GetFileSizeEx(f.get(), &size) && size.QuadPart < (1 << 26)) {
        existing.resize(static_cast<size_t>(size.QuadPart));
        DWORD n = 0;
        readable = ::ReadFile(f.get(), existing.data(), static_cast<DWORD>(existing.size()), &n,
                              nullptr) &&
                   n == existing.size();
      }
    }
  }
  if (!readable || existing != ico) {
    win::Handle f(::CreateFileW(wico.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid())
      return murmel::Error::Wrap("write toast icon", win::LastError("open " + ico_path));
    DWORD n = 0;
    if (!::WriteFile(f.get(), ico.data(), static_cast<DWORD>(ico.size()), &n, nullptr) ||
        n != ico.size())
      return murmel::Error::Wrap("write toast icon", win::LastError("write " + ico_path));
  }
  // What the notification platform reads for an application without an installer package.
  Registration r = RegistrationFor(ico_path);
  HKEY key = nullptr;
  // Opens the key or creates it, under the current user, where no administrator rights are needed.
  // This runs even when the icon was unchanged.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win::Widen(r.key).c_str(), 0, nullptr, 0,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return win::SystemError("register toast application", rc);
  auto set = [&](const wchar_t* name, const std::string& value) {
    std::wstring v = win::Widen(value);
    // The size of a REG_SZ value is in bytes and includes the final null: "murmel" takes (6 + 1) *
    // 2 = 14.
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  };
  // The first failure stays in rc and skips the values after it; rc is turned into an error only
  // after the key is closed, so the handle is not leaked.
  rc = set(L"DisplayName", r.display_name);
  if (rc == ERROR_SUCCESS) rc = set(L"CustomActivator", r.activator);
  if (rc == ERROR_SUCCESS) rc = set(L"IconUri", r.icon_path);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return win::SystemError("register toast application", rc);
  return {};
}

murmel::Error Push(std::string_view title, std::string_view body) {
  // One document serves both ways of posting. ToastXML cleans the texts itself, so they are passed
  // on as they came.
  const std::string xml = ToastXML(title, body);
  murmel::Error first = PostWinRT(kAppID, xml);
  if (!first) return {};
  murmel::Error second = PushHiddenPowerShell(kAppID, xml);
  if (!second) return {};
  return murmel::Error::Wrap("post toast", Join(first, second));
}

}  // namespace murmel::notify
