// The clean-up mode the uninstaller runs: ends a running instance of the
// same data folder, then undoes what the program changed in the system.
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "base/files.hpp"
#include "base/timeutil.hpp"
#include "engine/host.hpp"
#include "engine/ipv6.hpp"
#include "journal/journal.hpp"
#include "winsys/winsys.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSource = "CLEANUP";
constexpr auto kQuitLimit = 15s;

// A running program would put back what the clean-up removes (its firewall
// rule, IPv6 switched off) and keep its files open: it is asked to quit
// through its instance file, as a start of a newer version does, and awaited.
// Once no instance runs, this process holds the instance name until it ends,
// so no new start slips in while the files go.
void stopInstance(const std::string& dataDir, journal::Journal& j) {
  if (!winsys::AlreadyRunning(dataDir)) {
    j.Add(journal::kInfo, kSource, "Программа не запущена");
    return;
  }
  Instance inst = ReadInstance(dataDir);
  if (inst.URL.empty()) {
    j.Add(journal::kWarn, kSource, "Программа запущена, но не с папкой данных %s: она не остановлена", dataDir);
    return;
  }
  if (!SendInstanceRequest(inst.URL, "/api/quit")) {
    j.Add(journal::kWarn, kSource, "Запущенная программа (версия %s) не ответила на команду выхода", inst.Version);
  } else {
    j.Add(journal::kInfo, kSource, "Запущенной программе (версия %s) отправлена команда выхода", inst.Version);
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!winsys::AlreadyRunning(dataDir)) {
      j.Add(journal::kInfo, kSource, "Запущенная программа завершилась за %v", waited);
      return;
    }
    if (waited >= kQuitLimit) {
      j.Add(journal::kWarn, kSource, "Запущенная программа не завершилась за %v; очистка идёт без её выхода", waited);
      return;
    }
    std::this_thread::sleep_for(300ms);
  }
}

}  // namespace

int Cleanup(const std::string& dataDir) {
  journal::Journal j(journal::kCleanupMax);
  // The lines go to the day's log of the data folder, beside the program's
  // own; a data folder that does not exist is not made for them.
  if (base::FileExists(dataDir)) {
    std::string logs = base::JoinPath(dataDir, "logs");
    if (base::MkdirAll(logs))
      (void)j.OpenFile(base::JoinPath(logs, "rizuriri-" + base::Time::Now().YYYYMMDD() + ".log"));
  }
  j.Add(journal::kInfo, kSource, "Очистка системы перед удалением программы, папка данных %s", dataDir);
  stopInstance(dataDir, j);

  engine::IPv6Guard guard(base::JoinPath(dataDir, "ipv6-state.json"), &j);
  if (guard.Active()) {
    if (auto r = guard.Restore(); r) {
      j.Add(journal::kInfo, kSource, "IPv6 включён обратно на адаптерах, где его отключила программа");
    } else {
      j.Add(journal::kWarn, kSource, "IPv6 включён обратно не везде: %v", r.error());
    }
  }
  engine::RemoveFirewallRules(guard.Ops());
  j.Add(journal::kInfo, kSource, "Правила брандмауэра программы удалены");
  if (auto r = winsys::SetAutostart(false); r) {
    j.Add(journal::kInfo, kSource, "Автозапуск при входе в систему снят");
  } else {
    j.Add(journal::kWarn, kSource, "Автозапуск не снят: %v", r.error());
  }
  j.Add(journal::kInfo, kSource, "Очистка завершена");
  (void)j.Close();
  return 0;
}

}  // namespace app
