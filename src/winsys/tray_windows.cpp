// The tray on Windows: a notification-area icon owned by a hidden window on a
// thread of its own that runs the message loop. Other threads change the
// wanted state and post a message; every call on the icon and the menu is
// made on the window thread. The shield is also set as the icon of the
// program's browser window, so that the taskbar shows the state too.
//
// The window is a hidden top-level window rather than a message-only one:
// only top-level windows receive the "TaskbarCreated" broadcast that tells
// that Explorer restarted and lost every icon.
#include "winsys/winsys_windows.hpp"
// After windows.h.
#include <shellapi.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "base/strings.hpp"
#include "base/tasks.hpp"
#include "winsys/tray.hpp"

namespace winsys {

namespace {

constexpr const wchar_t* kUser32 = L"user32.dll";
constexpr const wchar_t* kShell32 = L"shell32.dll";
constexpr const wchar_t* kClassName = L"QUARN_VPN_Tray";
constexpr UINT kCallbackMsg = WM_APP + 1;
constexpr UINT kApplyMsg = WM_APP + 2;
constexpr UINT kIconID = 1;

static_assert(kCallbackMsg == 0x8001 && kApplyMsg == 0x8002);
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notification icon record of 64-bit Windows");

#define QUARN_SYSFN(dll, fn) base::SystemFunc<decltype(::fn)>(dll, #fn)

// The system functions of the tray, bound once.
struct Calls {
  decltype(&::RegisterClassExW) registerClass = QUARN_SYSFN(kUser32, RegisterClassExW);
  decltype(&::CreateWindowExW) createWindow = QUARN_SYSFN(kUser32, CreateWindowExW);
  decltype(&::DefWindowProcW) defProc = QUARN_SYSFN(kUser32, DefWindowProcW);
  decltype(&::RegisterWindowMessageW) registerMessage = QUARN_SYSFN(kUser32, RegisterWindowMessageW);
  decltype(&::GetMessageW) getMessage = QUARN_SYSFN(kUser32, GetMessageW);
  decltype(&::TranslateMessage) translate = QUARN_SYSFN(kUser32, TranslateMessage);
  decltype(&::DispatchMessageW) dispatch = QUARN_SYSFN(kUser32, DispatchMessageW);
  decltype(&::PostMessageW) post = QUARN_SYSFN(kUser32, PostMessageW);
  decltype(&::PostQuitMessage) postQuit = QUARN_SYSFN(kUser32, PostQuitMessage);
  decltype(&::CreateIcon) createIcon = QUARN_SYSFN(kUser32, CreateIcon);
  decltype(&::LoadImageW) loadImage = QUARN_SYSFN(kUser32, LoadImageW);
  decltype(&::LoadIconW) loadIcon = QUARN_SYSFN(kUser32, LoadIconW);
  decltype(&::GetSystemMetrics) metrics = QUARN_SYSFN(kUser32, GetSystemMetrics);
  decltype(&::CreatePopupMenu) createMenu = QUARN_SYSFN(kUser32, CreatePopupMenu);
  decltype(&::AppendMenuW) appendMenu = QUARN_SYSFN(kUser32, AppendMenuW);
  decltype(&::DestroyMenu) destroyMenu = QUARN_SYSFN(kUser32, DestroyMenu);
  decltype(&::GetCursorPos) cursorPos = QUARN_SYSFN(kUser32, GetCursorPos);
  decltype(&::SetForegroundWindow) setForeground = QUARN_SYSFN(kUser32, SetForegroundWindow);
  decltype(&::TrackPopupMenu) trackMenu = QUARN_SYSFN(kUser32, TrackPopupMenu);
  decltype(&::SendMessageTimeoutW) sendTimeout = QUARN_SYSFN(kUser32, SendMessageTimeoutW);
  decltype(&::Shell_NotifyIconW) notifyIcon = QUARN_SYSFN(kShell32, Shell_NotifyIconW);

  bool complete() const {
    return registerClass && createWindow && defProc && registerMessage && getMessage && translate && dispatch &&
           post && postQuit && createIcon && loadImage && loadIcon && metrics && createMenu && appendMenu &&
           destroyMenu && cursorPos && setForeground && trackMenu && sendTimeout && notifyIcon;
  }
};

const Calls& calls() {
  static const Calls c;
  return c;
}


LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

struct Tray::Impl {
  TrayOptions o;
  TrayState state;
  std::thread th;
  HWND hwnd = nullptr;
  UINT taskbarCreated = 0;
  std::atomic<bool> closed{false};
  // The menu's and the icon's actions run here, off the tray's own thread;
  // Close waits for the ones under way.
  mutable base::TaskGroup tasks;
  void runTask(const std::function<void()>& f) const {
    if (f) tasks.Go([f](const base::Context&) { f(); });
  }
  std::mutex iconMu;
  std::map<std::pair<std::string, int>, HICON> icons;

  explicit Impl(TrayOptions opts) : o(std::move(opts)), state(o.tip) {}

  void log(const std::string& s) const {
    if (o.log) o.log(s);
  }

  NOTIFYICONDATAW record() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconID;
    return d;
  }

  // The shield of the size nearest to want; built once, kept for the life
  // of the process (a missing picture is remembered as well).
  HICON shieldIcon(const std::string& colour, int want) {
    int size = nearestShieldSize(want);
    std::lock_guard lk(iconMu);
    auto key = std::make_pair(colour, size);
    if (auto it = icons.find(key); it != icons.end()) return it->second;
    return icons[key] = buildShieldIcon(colour, size);
  }

  HICON buildShieldIcon(const std::string& colour, int size) const {
    auto px = shieldPixels(o.asset, colour, size);
    if (!px) return nullptr;
    auto mask = iconMask(*px, size);
    return calls().createIcon(nullptr, size, size, 1, 32, mask.data(), reinterpret_cast<const BYTE*>(px->data()));
  }

  // The tray's icon for a colour: the shield at the small-icon size, else
  // the program's icon, else the system's application icon.
  HICON icon(const std::string& colour) {
    const Calls& c = calls();
    int want = c.metrics(SM_CXSMICON);
    if (want <= 0) want = 16;
    if (HICON h = shieldIcon(colour, want)) return h;
    if (auto* h = static_cast<HICON>(c.loadImage(GetModuleHandleW(nullptr), L"APP", IMAGE_ICON, want, want, 0)))
      return h;
    return c.loadIcon(nullptr, MAKEINTRESOURCEW(32512));  // the standard application icon
  }

  bool add() {
    auto [tip, colour] = state.shown();
    NOTIFYICONDATAW d = record();
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kCallbackMsg;
    d.hIcon = icon(colour);
    copyUTF16(d.szTip, tip);
    return calls().notifyIcon(NIM_ADD, &d) != FALSE;
  }

  void remove() {
    NOTIFYICONDATAW d = record();
    (void)calls().notifyIcon(NIM_DELETE, &d);
  }

  void apply() {
    auto c = state.take();
    NOTIFYICONDATAW d = record();
    d.uFlags = NIF_TIP;
    copyUTF16(d.szTip, c.tip);
    if (c.iconChanged) {
      if (HICON h = icon(c.colour)) {
        d.uFlags |= NIF_ICON;
        d.hIcon = h;
      }
      setAppWindowIcon(c.colour);
    }
    if (c.balloon) {
      d.uFlags |= NIF_INFO;
      copyUTF16(d.szInfoTitle, c.balloon->title);
      copyUTF16(d.szInfo, c.balloon->text);
      d.dwInfoFlags = c.balloon->warn ? NIIF_WARNING : NIIF_INFO;
    }
    if (!closed) (void)calls().notifyIcon(NIM_MODIFY, &d);
  }

  void setAppWindowIcon(const std::string& colour) {
    HICON small = shieldIcon(colour, 16), big = shieldIcon(colour, 32);
    if (!small || !big) return;
    const Calls& c = calls();
    for (HWND w : findAppWindows()) {
      c.sendTimeout(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small), SMTO_ABORTIFHUNG, 300, nullptr);
      c.sendTimeout(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big), SMTO_ABORTIFHUNG, 300, nullptr);
    }
  }

  void menu() {
    const Calls& c = calls();
    HMENU m = c.createMenu();
    if (!m) return;
    c.appendMenu(m, MF_STRING, kCmdOpen, base::Widen(kMenuOpen).c_str());
    c.appendMenu(m, MF_SEPARATOR, 0, nullptr);
    c.appendMenu(m, MF_STRING, kCmdQuit, base::Widen(kMenuQuit).c_str());
    POINT p{};
    c.cursorPos(&p);
    c.setForeground(hwnd);
    int cmd = c.trackMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr);
    c.post(hwnd, WM_NULL, 0, 0);
    c.destroyMenu(m);
    if (cmd == kCmdOpen) runTask(o.onOpen);
    if (cmd == kCmdQuit) runTask(o.onQuit);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kCallbackMsg) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          runTask(o.onOpen);
          break;
        case WM_RBUTTONUP:
          menu();
          break;
        default:
          break;
      }
      return 0;
    }
    if (msg == kApplyMsg) {
      apply();
      return 0;
    }
    if (taskbarCreated != 0 && msg == taskbarCreated) {
      if (!closed) (void)add();
      return 0;
    }
    if (msg == WM_DESTROY) {
      remove();
      calls().postQuit(0);
      return 0;
    }
    return calls().defProc(hwnd, msg, wp, lp);
  }

  // The window thread: window, icon, then the message loop.
  void run(std::promise<bool>& ready) {
    const Calls& c = calls();
    if (!c.complete()) {
      log("Значка у часов нет: в системе нет нужных функций");
      ready.set_value(false);
      return;
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    c.registerClass(&wc);
    hwnd = c.createWindow(0, kClassName, kClassName, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (!hwnd) {
      log("Значка у часов нет: " + base::WinErrorText(GetLastError()));
      ready.set_value(false);
      return;
    }
    taskbarCreated = c.registerMessage(L"TaskbarCreated");
    if (!add()) log("Значок у часов пока не добавлен: область уведомлений недоступна");
    ready.set_value(true);
    MSG m;
    while (c.getMessage(&m, nullptr, 0, 0) > 0) {
      c.translate(&m);
      c.dispatch(&m);
    }
  }

  void post(UINT msg) const {
    if (hwnd) calls().post(hwnd, msg, 0, 0);
  }
};

namespace {

// The tray the window procedure serves; one per process.
std::atomic<Tray::Impl*> current{nullptr};

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  Tray::Impl* t = current.load();
  if (t && t->hwnd == w) return t->handle(msg, wp, lp);
  return calls().defProc(w, msg, wp, lp);
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  Close();
  if (!impl_) return;
  // Ends the window thread: the window is destroyed and the loop quits.
  impl_->post(WM_CLOSE);
  if (impl_->th.joinable()) impl_->th.join();
  Impl* self = impl_.get();
  current.compare_exchange_strong(self, nullptr);
}

void Tray::SetShield(const std::string& colour, const std::string& tip) {
  if (impl_ && impl_->state.setShield(colour, tip)) impl_->post(kApplyMsg);
}

void Tray::Notify(const std::string& title, const std::string& text, bool warn) {
  if (!impl_) return;
  if (!impl_->hwnd || impl_->closed) {
    impl_->log("Уведомление не показано (значка у часов нет): " + title + ": " + text);
    return;
  }
  impl_->state.notify({title, text, warn});
  impl_->post(kApplyMsg);
}

void Tray::RefreshWindowIcon() {
  if (!impl_) return;
  impl_->state.refresh();
  impl_->post(kApplyMsg);
}

void Tray::Close() {
  if (!impl_) return;
  if (impl_->hwnd && !impl_->closed.exchange(true)) impl_->remove();
  impl_->tasks.Stop();
}

std::unique_ptr<Tray> StartTray(TrayOptions o) {
  auto impl = std::make_unique<Tray::Impl>(std::move(o));
  current = impl.get();
  std::promise<bool> ready;
  auto done = ready.get_future();
  Tray::Impl* t = impl.get();
  impl->th = std::thread([t, &ready] { t->run(ready); });
  done.wait();
  return std::make_unique<Tray>(std::move(impl));
}

}  // namespace winsys
