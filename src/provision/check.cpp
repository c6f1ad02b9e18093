// Checks of a set-up server: the services on the server itself, and the
// reachability of the proxy port from this computer.
#include "base/format.hpp"
#include "base/net.hpp"
#include "base/strings.hpp"
#include "provision/state.hpp"

namespace provision {

// The options decide which sections of selftest.sh run. nginx is checked only when VLESS is set up
// with the user's own domain, and the VLESS port is passed in as a variable.
StepResult stepSelfTest(const base::Context& ctx, state& s) {
  ScriptVars vars;
  std::set<std::string> sections;
  if (s.opt.VLESS) {
    sections.insert("vless");
    vars["VLESS_PORT"] = std::to_string(s.opt.VLESSPort);
    if (!s.opt.Domain.empty()) sections.insert("nginx");
  }
  if (s.opt.AWG) sections.insert("awg");
  // The checks answer through their output; a failing one must not end the
  // script, which therefore begins with set +e.
  auto r = s.must(ctx, "самопроверка", script("selftest.sh", vars, sections));
  if (!r) return StepResult::Fail(r.error());
  // The script's output is turned into a map and read by the names XRAY, XRAY_LISTEN, NGINX, AWG,
  // AWG_PORT and AWG_PEERS.
  auto m = kv(*r);
  std::vector<std::string> problems, notes;
  bool vlessBad = false;
  if (s.opt.VLESS) {
    // Xray fails if the service is not active or its listen flag is "0". nginx is only judged once
    // Xray has passed.
    if (m["XRAY"] != "active" || m["XRAY_LISTEN"] == "0") {
      problems.push_back(base::Sprintf("xray: служба %s, слушает порт: %s", m["XRAY"], m["XRAY_LISTEN"]));
      vlessBad = true;
    } else if (!s.opt.Domain.empty() && m["NGINX"] != "active") {
      problems.push_back(base::Sprintf("nginx (сайт для self-SNI): служба %s", m["NGINX"]));
      vlessBad = true;
    } else {
      notes.push_back(base::Sprintf("xray активен, слушает TCP %d", s.opt.VLESSPort));
      if (!s.opt.Domain.empty()) notes.push_back("nginx активен");
    }
  }
  if (s.opt.AWG) {
    // The reported UDP port must match s.awgPort exactly as text.
    if (m["AWG"] != "active" || m["AWG_PORT"] != std::to_string(s.awgPort))
      problems.push_back(base::Sprintf("AmneziaWG: служба %s, порт %q", m["AWG"], m["AWG_PORT"]));
    else
      notes.push_back(base::Sprintf("awg0 активен, UDP %s, клиентов %s", m["AWG_PORT"], m["AWG_PEERS"]));
  }
  // There are three outcomes. With no problems, the step succeeds with the notes. With no notes,
  // every configured protocol failed and the step fails. With a mix, the broken protocol is
  // dropped and a warning is given.
  if (problems.empty()) return StepResult(base::Join(notes, "; "));
  if (notes.empty()) return StepResult::Fail(base::Error(base::Join(problems, "; ")));
  std::string what = base::Join(problems, "; ");
  // A mix means exactly one of the two protocols broke, and vlessBad tells which one giveUp
  // removes.
  giveUp(s, vlessBad ? "vless" : "awg", what);
  return StepResult(base::Join(notes, "; "),
                 Warn(base::Sprintf("не работает: %s — сервер сохранён только с работающим протоколом", what)));
}

StepResult stepClientCheck(const base::Context& ctx, state& s) {
  // ClientCheck gets a copy, so whatever it does to the record never reaches s.srv. A failed check
  // is only a warning that names the ports to open.
  profile::Server copy = s.srv;
  auto r = s.opt.ClientCheck(ctx, copy);
  if (r) return StepResult(*r);
  std::vector<std::string> ports;
  if (copy.VLESS) ports.push_back(base::Sprintf("TCP %d", copy.VLESS->Port));
  if (copy.AWG) ports.push_back(base::Sprintf("UDP %d", copy.AWG->Port));
  return StepResult("", Warn(base::Sprintf("%v. Сервер сохранён. Если подключиться не получится — откройте %s в "
                                        "брандмауэре панели хостера; проверка также не проходит, если на компьютере "
                                        "сейчас включён другой VPN",
                                        r.error(), base::Join(ports, " и "))));
}

// Makes three TCP connections in a row, and any failure ends the check with an error. Each connect
// time is rounded to the nearest millisecond: 12 600 µs gives (12600 + 500) / 1000 = 13 ms.
base::Result<std::string> TCPCheck(const base::Context& ctx, const profile::Server& s) {
  if (!s.VLESS) return std::string("TCP-проверка не нужна: настроен только AmneziaWG (UDP проверяется при подключении)");
  std::string addr = base::JoinHostPort(s.Host, static_cast<uint16_t>(s.VLESS->Port));
  std::vector<std::string> times;
  for (int i = 0; i < 3; i++) {
    base::DialOptions o;
    o.timeout = std::chrono::seconds(5);
    o.keepAlive = std::chrono::nanoseconds(0);
    auto start = std::chrono::steady_clock::now();
    auto c = base::DialTCP(ctx, addr, o);
    if (!c) return base::Fail("порт %s недоступен с этого компьютера: %w", addr, c.error());
    auto d = std::chrono::steady_clock::now() - start;
    (*c)->Close();
    auto ms = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    auto rounded = std::chrono::milliseconds((ms + 500) / 1000);
    times.push_back(base::FormatDuration(rounded));
  }
  return base::Sprintf("TCP %s открыт, время соединения %s", addr, base::Join(times, " / "));
}

}  // namespace provision
