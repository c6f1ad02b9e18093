#include "app/entry.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "app/embedded.hpp"
#include "app/flags.hpp"
#include "base/files.hpp"
#include "base/queue.hpp"
#include "base/tasks.hpp"
#include "engine/host.hpp"
#include "engine/ipv6.hpp"
#include "engine/xray.hpp"
#include "winsys/tray.hpp"
#include "winsys/winsys.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// A start that cannot go on says why: always on standard error, and in a box
// unless the window was declined (a -nowindow start is driven by a script or
// a remote shell, where a box would wait for no one).
void fatal(const std::string& text, bool box) {
  std::string msg = "Ошибка запуска QUARN VPN:\n" + text;
  if (box) {
    winsys::ErrorBox(msg);  // writes the line to standard error as well
    return;
  }
  std::fprintf(stderr, "%s: %s\n", winsys::kCaption, msg.c_str());
  std::fflush(stderr);
}

// Another instance holds the name: show it, or replace an older version.
// Gives true when this process may go on starting.
bool handOver(const std::string& dataDir, bool autostart) {
  Instance inst = ReadInstance(dataDir);
  if (inst.Version == kVersion || inst.URL.empty()) {
    if (!autostart) {
      if (inst.URL.empty() || !SendInstanceRequest(inst.URL, "/api/show"))
        winsys::ErrorBox("QUARN VPN уже запущен. Откройте окно щелчком по значку программы у часов.");
    }
    return false;
  }
  (void)SendInstanceRequest(inst.URL, "/api/quit");
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    if (!winsys::AlreadyRunning(dataDir)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(300ms);
  }
  winsys::ErrorBox("Запущена другая версия QUARN VPN (" + inst.Version +
                   "), и она не завершилась.\nЗакройте её через значок у часов → «Выход» и запустите программу снова.");
  return false;
}

}  // namespace

int Main(const std::string& program, const std::vector<std::string>& args) {
  return Main(program, args, AppOptions{});
}

int Main(const std::string& program, const std::vector<std::string>& args, const AppOptions& opts) {
  std::string cfg;
  if (IsHiddenMode(args, &cfg)) return engine::RunXrayEngine(cfg);
  auto flags = ParseFlags(args);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().msg.c_str(), Usage(program).c_str());
    return 2;
  }
  if (flags->Help) {
    std::fprintf(stderr, "%s", Usage(program).c_str());
    return 0;
  }
  std::string dataDir = flags->Data.empty() ? DefaultDataDir() : flags->Data;
  if (flags->Cleanup) return Cleanup(dataDir);

  // Every connection to the control server and every child costs descriptors;
  // the soft limit (often 1024) is no limit of ours.
  RaiseDescriptorLimit();

  // Termination signals go to a watcher thread; block them before any other
  // thread exists. The watcher outlives everything below.
  base::Signal signalled;
  SignalWatcher signals([&signalled] { signalled.Close(); });

  // Without its data folder the program can neither find a running instance's
  // address nor keep its own files.
  if (auto r = base::MkdirAll(dataDir); !r) {
    fatal(r.error().msg, !flags->NoWindow);
    return 1;
  }
  if (winsys::AlreadyRunning(dataDir) && !handOver(dataDir, flags->Autostart)) return 0;

  // The entry's own background helpers. They use the application, so they
  // are stopped before it goes; the group itself outlives it, so that a hook
  // called late finds it and is refused.
  base::TaskGroup helpers;
  auto created = App::New(dataDir, opts);
  if (!created) {
    fatal(created.error().msg, !flags->NoWindow);
    return 1;
  }
  App& a = **created;
  a.Args = args;
  if (a.Prefs->Get().Autostart) {
    helpers.Go([](const base::Context&) { (void)winsys::SetAutostart(true); });
  }
  a.J->Add(journal::kInfo, "APP", "Запуск QUARN VPN %s, папка данных %s, администратор: %v", kVersion, dataDir,
           engine::IsAdmin());
  auto url = a.Listen(flags->Port);
  if (!url) {
    fatal(url.error().msg, !flags->NoWindow);
    return 1;
  }
  (void)WriteInstance(dataDir, Instance{*url, kVersion});
  std::printf("%s %s — %s\n", kProduct, kVersion, url->c_str());
  std::fflush(stdout);

  // The tray: a click opens the window, its menu opens or quits. Without a
  // desktop to show it the tray is absent and says so in the journal.
  winsys::TrayOptions to;
  to.tip = kProduct;
  to.onOpen = [&a] { a.ShowUI(); };
  to.onQuit = [&a] { a.RequestQuit(); };
  to.asset = [](std::string_view name) { return Embedded(name); };
  to.log = [&a](const std::string& line) { a.J->Add(journal::kWarn, "APP", "%s", line); };
  std::shared_ptr<winsys::Tray> tray = winsys::StartTray(std::move(to));

  // The window hook: raise an existing window, else open one, at most once
  // in 8 s.
  auto showMu = std::make_shared<std::mutex>();
  auto lastOpen = std::make_shared<std::chrono::steady_clock::time_point>();
  a.SetShowUI([&a, &helpers, showMu, lastOpen, tray] {
    std::lock_guard lk(*showMu);
    if (winsys::FocusAppWindow()) return;
    auto now = std::chrono::steady_clock::now();
    if (lastOpen->time_since_epoch().count() != 0 && now - *lastOpen < 8s) return;
    *lastOpen = now;
    // The window's address carries a one-time code, never the token: the
    // browser's command line is visible to every account of the computer.
    if (auto r = engine::OpenWindow(a.WindowURL(), base::JoinPath(a.DataDir, "ui-window")); !r) {
      a.J->Add(journal::kError, "APP", "Не удалось открыть окно: %v", r.error());
      return;
    }
    // The new window gets the shield as soon as it exists.
    helpers.Go([tray](const base::Context& ctx) {
      for (int i = 0; i < 6; ++i) {
        if (ctx.WaitFor(1s)) return;
        tray->RefreshWindowIcon();
      }
    });
  });
  a.SetShieldHook([tray](const std::string& colour, const std::string& tip) { tray->SetShield(colour, tip); });
  a.SetNotify([tray](const std::string& title, const std::string& text, bool warn) { tray->Notify(title, text, warn); });
  if (!flags->NoWindow && !flags->Autostart) {
    a.ShowUI();
  } else if (flags->Autostart) {
    a.Notify(kProduct, "Программа запущена и работает в фоне. Окно — по щелчку на этом значке.", false);
  }

  // Wait for the quit request or a termination signal. The helpers' stop
  // ends the wait as well.
  helpers.Go([&a, &signalled](const base::Context& ctx) {
    base::OnDoneGuard stopped(ctx, [&signalled] { signalled.Close(); });
    signalled.Wait();
    if (!ctx.Done()) a.RequestQuit();
  });
  a.Quit.Wait();

  tray->Close();
  (void)base::RemoveFile(InstancePath(dataDir));
  helpers.Stop();
  // Request handlers and background tasks end here and are waited for; the
  // application object goes after them.
  a.Shutdown();
  return 0;
}

}  // namespace app
