// The diagnostics report: a snapshot of the whole state written into the
// journal, whose redaction keeps secrets out of it.
#include "app/app.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/components.hpp"
#include "engine/routes.hpp"

namespace app {

namespace {

// Reads a string member; a missing key or a value of another type gives an empty string, because
// the type is checked before get is called.
std::string text(const base::json::J& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Same pattern for numbers: a missing key or a non-number gives 0, so a report line still prints
// when a field is absent.
int64_t number(const base::json::J& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<int64_t>() : 0;
}
// Only a real boolean true gives true; a missing key, a string "true" or the number 1 all give
// false.
bool flag(const base::json::J& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Takes one state() snapshot and writes it to the journal as info lines: the program, the servers,
// the components, the tunnels, the routing table and the last set-up job, in that order. A
// component without a path is the one line raised to a warning.
void App::report() {
  auto st = state();
  auto info = [this](const char* source, const std::string& line) { J->Add(journal::kInfo, source, "%s", line); };
  info("STATE", base::Sprintf("QUARN VPN %s, %s, администратор: %v", text(st, "version"), text(st, "os"), flag(st, "admin")));
  info("STATE", base::Sprintf("Папка данных: %s", text(st, "dataDir")));
  const auto& settings = st["settings"];
  info("STATE", base::Sprintf("Серверов: %d, выбран: %q, «всегда этот сервер»: %v", st["servers"].size(),
                              text(settings, "selectedId"), flag(settings, "pinSelected")));
  for (const auto& s : st["servers"])
    info("STATE", base::Sprintf("  %s %s: VLESS %d (%s), AWG %d, по умолчанию %s, авто %v, ключ %s", text(s, "id"),
                                text(s, "host"), number(s, "vlessPort"), text(s, "sni"), number(s, "awgPort"),
                                text(s, "preferred"), flag(s, "auto"), text(s, "hostKey")));
  const auto& xray = st["xray"];
  // The components beside the program: where each was found and its version.
  std::string programDir = ".";
  // programDir stays "." when the executable path is unknown or has no separator. With one, the
  // directory before the last slash or backslash is kept, for example "C:\\app\\x.exe" gives
  // "C:\\app".
  if (auto exe = base::ExecutablePath(); exe) {
    auto sep = exe->find_last_of("/\\");
    if (sep != std::string::npos) programDir = exe->substr(0, sep);
  }
  for (const auto& c : engine::FindComponents(text(xray, "binary"), Xray->SearchPaths(), programDir)) {
    if (c.Path.empty()) {
      J->Add(journal::kWarn, "STATE", "Компонент %s", c.Line());
    } else {
      info("STATE", "Компонент " + c.Line());
    }
  }
  const auto& awg = st["awg"];
  info("STATE", base::Sprintf("AmneziaWG: запущен %v %s, движок: %q", flag(awg, "running"), text(awg, "server"),
                              text(awg, "binary")));
  info("STATE", base::Sprintf("Xray запущен: %v %s %s; IPv6 отключён программой: %v", flag(xray, "running"),
                              text(xray, "server"), text(xray, "lastExit"), flag(st, "ipv6Off")));
  // Each routing-table line is logged under ROUTE with trailing CR, spaces and tabs cut but its
  // leading indentation kept. Lines that are blank, or start with "===" once trimmed, are skipped.
  for (const auto& raw : base::Split(engine::Routes(), "\n")) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    auto trimmed = base::TrimSpace(line);
    if (trimmed.empty() || base::HasPrefix(trimmed, "===")) continue;
    J->Add(journal::kInfo, "ROUTE", "%s", std::string(line));
  }
  const auto& job = st["job"];
  // The job line appears only when "job" is an object. Steps are counted only when "steps" is an
  // array, otherwise 0.
  if (job.is_object())
    info("STATE", base::Sprintf("Последняя настройка: %s, идёт: %v, шагов: %d, ошибка: %s", text(job, "host"),
                                flag(job, "running"), job.contains("steps") && job["steps"].is_array() ? job["steps"].size() : 0,
                                text(job, "error")));
}

}  // namespace app
