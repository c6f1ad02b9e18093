// The runner and the steps against a scripted server.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "provision/fake_transport.hpp"
#include "provision/state.hpp"

using namespace provision;
using provtest::FakeServer;

namespace {

// Scripts are recognised by a distinctive fragment of their text rather than by exact match, so
// this substring test drives every answer below.
bool has(const std::string& s, const std::string& x) { return s.find(x) != std::string::npos; }

// Builds a command result in the order standard output, error text, exit code. The code defaults
// to 0, so callers only pass it to simulate a failing script.
provision::Result out(std::string s, int code = 0, std::string err = "") {
  return provision::Result{std::move(s), std::move(err), code};
}

// A healthy Ubuntu server; override answers through `tweak`.
struct Happy {
  // The default probe answer describes a root login on Ubuntu 22.04 with 20000 MB of free disk and
  // 2000 MB of memory. These are values that pass every system check in the SystemChecks table.
  std::string probe = "UID=0\nID=ubuntu\nVER=22.04\nPRETTY=Ubuntu 22.04.4 LTS\nARCH=x86_64\nKERNEL=5.15.0\n"
                      "VIRT=kvm\nDISK=20000\nMEM=2000\n";
  // An empty owner string stands for a free port. `spare` is the spare TCP port the port script
  // reports; emptying it means no spare port is free.
  std::string owner443, owner80, spare = "2053";
  // When false, the UDP probe answers with an empty port and `awgPort` becomes 0, so every UDP
  // candidate looks busy.
  bool udpFree = true;
  std::string tls = "TLS13=yes\nH2=yes\n";
  // Consulted before any default answer. Returning nullopt falls through to the defaults, while
  // returning an error Result simulates the transport failing rather than the script failing.
  std::function<std::optional<base::Result<provision::Result>>(const std::string&)> tweak;
  // Remembers the UDP port last handed to the port step, so the self-test answer and the tests can
  // check the profile against the same number.
  int awgPort = 0;

  // Checks run in order and the first match wins, so a script containing several markers gets the
  // earliest matching answer. The input text and the flag are ignored.
  base::Result<provision::Result> operator()(const std::string& text, const std::string&, bool) {
    if (tweak)
      if (auto r = tweak(text)) return *r;
    if (has(text, "UID=$(id -u)"))
      return out(probe + base::Sprintf("NOW=%d\n", base::Time::Now().UnixNanos() / 1000000000));
    if (has(text, "sudo -S")) return out("");
    if (has(text, "curl ca-certificates")) return out("Reading...\nOK curl=7.81.0\n");
    if (has(text, "99-quarn-vpn.conf")) return out("IFACE=ens3\nFWD=1\nCC=bbr\n");
    // The port script is assembled from optional parts, so each answer line is emitted only when
    // the script contains the question that asks for it.
    if (has(text, "owner() {")) {
      std::string r;
      if (has(text, "OWNER=$(owner")) r += "OWNER=" + owner443 + "\n";
      if (has(text, "SPARE=$SPARE")) r += "SPARE=" + spare + "\n";
      if (has(text, "OWNER80=")) r += "OWNER80=" + owner80 + "\n";
      std::string first;
      // Captures the first candidate after the UDP marker, allowing one comment line in between.
      // For example, "UDP=\nfor p in 51820; do" yields "51820", which becomes the reported port
      // when `udpFree` holds. Without a match, no UDP line is written and `awgPort` keeps its old
      // value.
      if (RE2::PartialMatch(text, "UDP=\\n(?:#.*\\n)?for p in (\\d+)", &first)) {
        awgPort = udpFree ? std::stoi(first) : 0;
        r += "UDP=" + std::string(udpFree ? first : "") + "\n";
      }
      return out(r);
    }
    if (has(text, "openssl s_client")) return out(tls);
    if (has(text, "xray-install.sh")) return out("VERSION=Xray 1.8.24 (Xray, Penetrates Everything.)\n");
    // Success with text only on stderr, so the config step must not treat stderr output as failure
    // when the exit code is 0.
    if (has(text, "/usr/local/etc/xray/config.json")) return out("", 0, "xray: User=nobody");
    if (has(text, "linux-headers")) return out("VERSION=awg 1.0.2\n");
    if (has(text, "awg0.conf")) return out("");
    if (has(text, "FW=ufw")) return out("FW=none\nPOLICY=-P INPUT ACCEPT\n");
    // The self-test answer echoes `awgPort`, so the runner's comparison with the port it chose
    // passes in the happy case.
    if (has(text, "is-active awg-quick@awg0)") || has(text, "XRAY=$(")) {
      std::string r = "XRAY=active\nXRAY_LISTEN=1\nNGINX=active\n";
      return out(r + base::Sprintf("AWG=active\nAWG_PORT=%d\nAWG_PEERS=1\n", awgPort));
    }
    if (has(text, "getent ahostsv4")) return out("RES=203.0.113.5 \nSRC=public\nPUB=203.0.113.5\nLOCAL=10.0.0.5 \n");
    if (has(text, "certbot certonly")) return out("CERT=new\nUNTIL=Mar  1 00:00:00 2027 GMT\nTIMER=enabled\n");
    // Exit code 127 with the start of the script makes any unanticipated script fail visibly and
    // shows which one it was.
    return out("", 127, "unexpected: " + text.substr(0, 200));
  }
};

// Bundles one fake server, the scripted answers, a journal and the collected step events. Each
// test builds a fresh Harness, so counters such as `dials` start at zero.
struct Harness {
  // Shared with FakeDial, so every dial, upload and call made by the runner is counted on this one
  // object that the tests inspect.
  std::shared_ptr<FakeServer> srv = std::make_shared<FakeServer>();
  Happy happy;
  journal::Journal j{2000};
  std::vector<Event> events;
  Options opt;

  Harness() {
    opt.Host = "203.0.113.5";
    opt.Password = "pw-Secret-1";
    opt.VLESS = true;
    opt.AWG = true;
    // The handler captures `this`, so the Harness has to stay at its address while runs happen.
    // Tweaks set later on `happy` take effect because `happy` is read at call time.
    srv->handler = [this](const std::string& t, const std::string& in, bool s) { return happy(t, in, s); };
  }
  // Defaults to the full step list and a background context. Each run appends to the same `events`
  // and journal, so a second run on one Harness sees the earlier run's history too.
  base::Result<profile::Server> run(std::vector<step> steps = allSteps(), base::Context ctx = base::Context::Background()) {
    return runSteps(ctx, provtest::FakeDial(srv), &j, [this](const Event& e) { events.push_back(e); }, opt,
                    std::move(steps), std::chrono::milliseconds(10));
  }
  // The final event of each step, by id.
  std::map<std::string, Event> last() {
    std::map<std::string, Event> m;
    for (const auto& e : events) m[e.ID] = e;
    return m;
  }
};

// The full happy path with both protocols: checks the resulting profile, the per-step statuses,
// the absence of secrets from commands and the journal, and the shape of uploaded scripts.
TEST(Runner, FullRunBothProtocols) {
  Harness h;
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(r->VLESS && r->AWG);
  EXPECT_TRUE(r->Auto);
  EXPECT_EQ(r->Preferred, "vless-reality");
  EXPECT_EQ(r->HostKey, "SHA256:fakekey");
  EXPECT_EQ(r->VLESS->Port, 443);
  EXPECT_EQ(r->VLESS->SNI, camouflageSites[0]);
  // The profile's port must be the one the scripted port answer handed out, and that port is at
  // least 30000.
  EXPECT_EQ(r->AWG->Port, h.happy.awgPort);
  EXPECT_GE(r->AWG->Port, 30000);
  EXPECT_EQ(r->AWG->ClientAddress, "10.8.0.2/32");
  EXPECT_TRUE(r->Validate()) << r->Validate().error().msg;
  // Every step: running, then ok; one upload and one execution per script.
  auto m = h.last();
  // Twelve distinct step ids reach a final event, and every one of them ends in kOK.
  EXPECT_EQ(m.size(), 12u);
  for (const auto& [id, e] : m) EXPECT_EQ(e.Status, kOK) << id << ": " << e.Detail;
  EXPECT_EQ(h.events.front().Status, kRunning);
  // A single dial shows that no reconnection happened during the whole run.
  EXPECT_EQ(h.srv->dials, 1);
  // The password is never on a command line, nor in the journal.
  for (const auto& c : h.srv->calls) EXPECT_FALSE(has(c.command, "pw-Secret-1")) << c.command;
  auto text = h.j.Text();
  EXPECT_FALSE(has(text, "pw-Secret-1"));
  EXPECT_FALSE(has(text, r->VLESS->UUID));
  EXPECT_FALSE(has(text, r->VLESS->ShortID));
  EXPECT_FALSE(has(text, r->AWG->ClientPrivateKey));
  EXPECT_TRUE(has(text, "Сервер 203.0.113.5 настроен: VLESS + REALITY + AmneziaWG"));
  // The config written to the server carries the profile's values.
  auto cfgs = h.srv->scriptsContaining("awg0.conf");
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_TRUE(has(cfgs[0], "install -d -m 755 \"/etc/amnezia/amneziawg\""));
  EXPECT_TRUE(has(cfgs[0], "chmod 600 \"/etc/amnezia/amneziawg/awg0.conf\""));
  // Scripts always start with the prologue.
  for (const auto& s : h.srv->scripts) EXPECT_TRUE(base::HasPrefix(s, "set -euo pipefail\nexport DEBIAN_FRONTEND="));
}

// Each invalid option set is rejected before any connection is made: no protocol chosen, a
// malformed domain, then a valid domain without Let's Encrypt consent. All three runs together
// leave `dials` at zero.
TEST(Runner, InputErrorsBeforeConnecting) {
  Harness h;
  h.opt.VLESS = h.opt.AWG = false;
  EXPECT_EQ(h.run().error().msg, "не выбран ни один протокол");
  h.opt.VLESS = true;
  h.opt.Domain = "bad_domain";
  EXPECT_NE(h.run().error().msg.find("не похоже на имя домена"), std::string::npos);
  h.opt.Domain = "ok.example.com";
  EXPECT_EQ(h.run().error().msg, "для своего домена нужно согласие с условиями Let's Encrypt");
  EXPECT_EQ(h.srv->dials, 0);
}

// A failing REALITY site check with a user-given SNI drops VLESS only. Its dependent Xray steps
// are reported as skipped, while AmneziaWG still configures and the run succeeds.
TEST(Runner, FailedProtocolStepSkipsItsSteps) {
  Harness h;
  h.happy.tls = "TLS13=no\nH2=no\n";
  h.opt.SNI = "www.example.com";  // given by the user: no other site is tried
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->VLESS);
  ASSERT_TRUE(r->AWG);
  EXPECT_FALSE(r->Auto);
  EXPECT_EQ(r->Preferred, "amneziawg");
  auto m = h.last();
  EXPECT_EQ(m["sni"].Status, kFailed);
  EXPECT_TRUE(has(m["sni"].Detail, "— VLESS + REALITY пропущен, настройка продолжается"));
  for (const char* id : {"xray-install", "xray-config"}) {
    EXPECT_EQ(m[id].Status, kSkipped);
    EXPECT_EQ(m[id].Detail, "не настроен из-за ошибки на предыдущем шаге");
  }
  EXPECT_EQ(m["awg-config"].Status, kOK);
  EXPECT_TRUE(h.srv->scriptsContaining("xray-install.sh").empty());
  EXPECT_TRUE(has(h.j.Text(), "настроен частично: работает AmneziaWG; не настроено — VLESS + REALITY: не настроен"));
  // The user's site was the only one tried.
  EXPECT_EQ(h.srv->scriptsContaining("openssl s_client").size(), 1u);
}

// With VLESS the only protocol, the same failure ends the run. The error carries a StepError
// naming step 6, "sni", and the message repeats that step number and title.
TEST(Runner, OnlyProtocolFailureEndsRun) {
  Harness h;
  h.opt.AWG = false;
  h.opt.SNI = "www.example.com";
  h.happy.tls = "TLS13=no\n";
  auto r = h.run();
  ASSERT_FALSE(r);
  const auto* se = r.error().Detail<StepError>(kStepError);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Index, 6);
  EXPECT_EQ(se->ID, "sni");
  EXPECT_TRUE(base::HasPrefix(r.error().msg, "шаг 6 «Проверка сайта маскировки REALITY»: сайт www.example.com"));
  EXPECT_EQ(h.last()["sni"].Detail, "сайт www.example.com недоступен с сервера по TLS 1.3, выберите другой");
}

// The tweak fails only the probe that quotes the first camouflage site. The runner then tries the
// second site, uses it as SNI and reports a warning that names both sites.
TEST(Runner, WarningDetailAndAutomaticSiteChoice) {
  Harness h;
  // The default site fails, the second works: remark names both.
  h.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (has(t, "openssl s_client") && has(t, "'" + camouflageSites[0] + "'")) return out("TLS13=no\nH2=no\n");
    return std::nullopt;
  };
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  auto sni = h.last()["sni"];
  EXPECT_EQ(sni.Status, kWarning);
  EXPECT_EQ(sni.Detail, camouflageSites[1] + ": TLS 1.3 — yes, HTTP/2 — yes; сайт " + camouflageSites[0] +
                            " недоступен с сервера — выбран " + camouflageSites[1]);
  EXPECT_EQ(r->VLESS->SNI, camouflageSites[1]);
  auto x = h.srv->scriptsContaining("/usr/local/etc/xray/config.json");
  ASSERT_EQ(x.size(), 1u);
}

// The network-settings script fails once with a transport error. The runner redials and repeats
// that step, which gives two dials and two copies of the script.
TEST(Runner, ReconnectsOnceOnLostConnection) {
  Harness h;
  bool broke = false;
  h.happy.tweak = [&](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (!broke && has(t, "99-quarn-vpn.conf")) {
      broke = true;
      return base::Result<provision::Result>(base::Unexpected(base::Error("sshc: соединение разорвано")));
    }
    return std::nullopt;
  };
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(h.srv->dials, 2);
  EXPECT_EQ(h.srv->scriptsContaining("99-quarn-vpn.conf").size(), 2u);
  EXPECT_TRUE(has(h.j.Text(), "связь с сервером прервалась: sshc: соединение разорвано — переподключаюсь и повторяю "
                              "шаг «Сетевые настройки (пересылка пакетов, BBR)»"));
  // A second loss in the repeated step is not retried again.
  Harness h2;
  // Every attempt at the step loses the connection. After one redial the failure is final, so
  // `dials` stays at 2; either message form is accepted.
  h2.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (has(t, "99-quarn-vpn.conf")) return base::Result<provision::Result>(base::Unexpected(base::Error("gone")));
    return std::nullopt;
  };
  auto r2 = h2.run();
  ASSERT_FALSE(r2);
  EXPECT_EQ(h2.srv->dials, 2);
  EXPECT_TRUE(has(r2.error().msg, "связь с сервером прервалась: сетевые настройки: связь с сервером прервалась: gone") ||
              has(r2.error().msg, "связь с сервером прервалась"));
  // A failed redial is reported with both errors.
  Harness h3;
  bool once = false;
  h3.happy.tweak = [&](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (!once && has(t, "99-quarn-vpn.conf")) {
      once = true;
      return base::Result<provision::Result>(base::Unexpected(base::Error("gone")));
    }
    return std::nullopt;
  };
  // Dials after the first are refused, so the reconnect itself fails and the error reports both
  // the lost connection and the refused redial.
  h3.srv->onDial = [&]() -> base::Result<void> {
    if (h3.srv->dials > 1) return base::Unexpected(base::Error("connection refused"));
    return {};
  };
  auto r3 = h3.run();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(has(r3.error().msg, "; восстановить связь не удалось: connection refused")) << r3.error().msg;
}

TEST(Runner, HangingStepTimesOutAndCancelStops) {
  // Sleeps up to 30 s or until the context ends, then returns the context's error, or "woke" if
  // there was none.
  auto hang = [](const base::Context& ctx, state&) {
    ctx.WaitFor(std::chrono::seconds(30));
    return StepResult("partial", ctx.Err().value_or(base::Error("woke")));
  };
  Harness h;
  // A real connect step followed by the hanging step with a 200 ms limit, so the step timeout
  // fires long before the 30 s wait ends.
  std::vector<step> steps{{"connect", "Подключение по SSH", "", nullptr, stepConnect, std::chrono::seconds(5)},
                          {"hang", "Зависший шаг", "", nullptr, hang, std::chrono::milliseconds(200)}};
  auto r = h.run(steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "шаг 2 «Зависший шаг»: шаг не завершился за 200ms: сервер завис, перегружен или очень медленный канал. "
            "Повторите настройку; если ошибка повторится — перезагрузите сервер в панели хостера");
  // The runner dialed again after the timeout, which makes two dials.
  EXPECT_EQ(h.srv->dials, 2);  // a fresh connection was prepared

  Harness c;
  // Cancels the whole run after 200 ms. The step limit is raised to 20 s so that cancellation, not
  // the timeout, ends the hang.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  steps[1].timeout = std::chrono::seconds(20);
  auto rc = c.run(steps, ctx);
  t.join();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().msg, "шаг 2 «Зависший шаг»: настройка остановлена");
  EXPECT_EQ(c.last()["hang"].Status, kFailed);

  // The whole job's deadline passing is reported as such.
  Harness d;
  // A 300 ms deadline on the whole job, well under the 20 s step limit, must be reported as the
  // job deadline. The guard calls `dcancel` when the test returns.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::CancelGuard g(dcancel);
  auto rd = d.run(steps, dctx);
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().msg, "шаг 2 «Зависший шаг»: настройка не уложилась в отведённое время: context deadline exceeded");
}

// A non-root account with UID 1000. The probe gives no DISK or MEM values, yet the run must still
// succeed.
TEST(Runner, NonRootRunsScriptsThroughSudo) {
  Harness h;
  h.opt.User = "ubuntu";
  h.happy.probe = "UID=1000\nID=ubuntu\nVER=24.04\nPRETTY=Ubuntu 24.04\nARCH=aarch64\nKERNEL=6.8\nVIRT=kvm\n";
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(has(h.last()["system"].Detail, "права: ubuntu через sudo"));
  int sudoRuns = 0;
  for (const auto& c : h.srv->calls) {
    // Every script execution must go through `sudo -S` with an empty prompt, and the password must
    // be fed on stdin followed by a newline.
    if (has(c.command, "bash /tmp/quarn-")) {
      EXPECT_TRUE(base::HasPrefix(c.command, "sudo -S -p '' bash /tmp/quarn-")) << c.command;
      EXPECT_EQ(c.input, "pw-Secret-1\n");
      sudoRuns++;
    }
  }
  // More than eight script executions went through sudo, so this is not a single elevated call.
  EXPECT_GT(sudoRuns, 8);
}

TEST(Steps, SystemChecks) {
  struct Case {
    std::string probe;
    std::string status;  // ok, warning or failed
    std::string detail;  // part of the detail or error
  } cases[] = {
      {"ID=ubuntu\nVER=18.04\nARCH=x86_64\nDISK=9000\n", "failed", "Ubuntu 18.04 слишком старая"},
      {"ID=ubuntu\nVER=20.04\nARCH=x86_64\nDISK=9000\n", "ok", ", свободно 9000 МБ"},
      {"ID=debian\nVER=12\nARCH=x86_64\nDISK=9000\n", "warning", "система Debian — проверялась только Ubuntu"},
      {"ID=centos\nVER=9\nARCH=x86_64\n", "failed", "нужна Ubuntu, обнаружено \"centos\""},
      {"ID=ubuntu\nVER=22.04\nARCH=armv7l\n", "failed", "архитектура armv7l не поддерживается"},
      {"ID=ubuntu\nVER=22.04\nARCH=x86_64\nDISK=499\n", "failed", "свободно всего 499 МБ"},
      {"ID=ubuntu\nVER=22.04\nARCH=x86_64\nDISK=1499\n", "warning", "мало места на диске (1499 МБ)"},
      {"ID=ubuntu\nVER=22.04\nARCH=x86_64\nDISK=1500\n", "ok", ", свободно 1500 МБ"},
      {"ID=ubuntu\nVER=22.04\nARCH=x86_64\nMEM=256\nVIRT=openvz\n", "warning",
       "контейнерная виртуализация openvz: модуль ядра AmneziaWG может не загрузиться; мало памяти (256 МБ)"},
  };
  // Each case runs only the first two steps, which include "system", with root prepended to the
  // probe. The disk boundaries are 499 MB failing, 1499 MB warning and 1500 MB passing.
  for (const auto& c : cases) {
    Harness h;
    h.happy.probe = "UID=0\n" + c.probe;
    auto steps = allSteps();
    steps.resize(2);
    auto r = h.run(steps);
    auto e = h.last()["system"];
    EXPECT_EQ(e.Status, c.status) << c.probe << e.Detail;
    EXPECT_TRUE(has(e.Detail, c.detail)) << e.Detail;
  }
  // A clock that stays off gets a remark after the synchronisation script.
  Harness h;
  // The clock stays 600 s behind both in the probe and after the time-sync script, so the system
  // step must add a remark giving the offset of -600 s.
  h.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    auto off = base::Sprintf("NOW=%d\n", base::Time::Now().UnixNanos() / 1000000000 - 600);
    if (has(t, "UID=$(id -u)")) return out("UID=0\nID=ubuntu\nVER=22.04\nARCH=x86_64\n" + off);
    if (has(t, "timedatectl set-ntp true")) return out(off);
    return std::nullopt;
  };
  auto steps = allSteps();
  steps.resize(2);
  (void)h.run(steps);
  EXPECT_TRUE(has(h.last()["system"].Detail, "часы сервера и этого компьютера расходятся на -600 с"))
      << h.last()["system"].Detail;
}

TEST(Steps, ExpiredPasswordInShell) {
  // Returns a tweak that fails only the first probe with a password-expiry message. The counter
  // lives in the caller, so every call from that run shares it.
  auto expired = [](int* probes) {
    return [probes](const std::string& t) -> std::optional<base::Result<provision::Result>> {
      if (has(t, "UID=$(id -u)") && (*probes)++ == 0)
        return out("", 1, "WARNING: Your password has expired.\nYou must change your password now and login again!");
      return std::nullopt;
    };
  };
  // Without a new password: the run ends with the error the page recognises.
  Harness h;
  int probes = 0;
  h.happy.tweak = expired(&probes);
  auto r = h.run();
  ASSERT_FALSE(r);
  // The run ends with the need-new-password error kind and without trying a second connection.
  EXPECT_TRUE(r.error().Is(kErrNeedNewPassword));
  EXPECT_EQ(h.srv->dials, 1);
}

TEST(Steps, Ports) {
  // Runs the first five steps and returns the final "ports" event.
  auto runPorts = [](Harness& h) {
    auto steps = allSteps();
    steps.resize(5);
    (void)h.run(steps);
    return h.last()["ports"];
  };
  {  // 443 held by another program: the first free spare port with a remark.
    Harness h;
    h.happy.owner443 = "apache2\n";
    auto e = runPorts(h);
    EXPECT_EQ(e.Status, kWarning);
    EXPECT_TRUE(has(e.Detail, "VLESS: TCP 2053 свободен")) << e.Detail;
    EXPECT_TRUE(has(e.Detail, "порт 443 занят процессом \"apache2\" — VLESS будет на порту 2053"));
  }
  {  // held by xray itself: fine.
    Harness h;
    h.happy.owner443 = "xray\n";
    EXPECT_EQ(runPorts(h).Status, kOK);
  }
  {  // all spare ports busy.
    Harness h;
    // The owner name arrives without a trailing newline, and no spare port is reported, so the
    // step has nowhere to move VLESS and fails.
    h.happy.owner443 = "apache2";
    h.happy.spare = "";
    auto e = runPorts(h);
    EXPECT_EQ(e.Status, kFailed);
    EXPECT_TRUE(has(e.Detail, "TCP-порт 443 занят процессом \"apache2\", свободного запасного порта нет"));
  }
  {  // a port the user chose is never moved.
    Harness h;
    // The user fixed the port, so a busy 443 is reported against that port instead of being moved
    // to a spare.
    h.opt.VLESSPort = 443;
    h.happy.owner443 = "nginx";
    EXPECT_TRUE(has(runPorts(h).Detail, "TCP-порт 443 занят процессом \"nginx\""));
  }
  {  // a busy user-given UDP port fails without other candidates.
    Harness h;
    // With a user-given UDP port, the probe loop lists only that port. Because UDP is busy, no
    // other candidate exists and the step fails.
    h.opt.AWGPort = 51820;
    h.happy.udpFree = false;
    auto e = runPorts(h);
    EXPECT_EQ(h.srv->scriptsContaining("for p in 51820; do").size(), 1u);
    EXPECT_EQ(e.Status, kFailed);
    EXPECT_TRUE(has(e.Detail, "не найден свободный UDP-порт среди 51820"));
  }
}

TEST(Steps, SelfTestGivesUpDeadProtocol) {
  Harness h;
  // xray active but nothing listening.
  h.happy.tweak = [&h](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (has(t, "XRAY=$("))
      return out(base::Sprintf("XRAY=active\nXRAY_LISTEN=0\nAWG=active\nAWG_PORT=%d\nAWG_PEERS=1\n", h.happy.awgPort));
    return std::nullopt;
  };
  // The run still succeeds and keeps only AmneziaWG in the profile, with the self-test downgraded
  // to a warning.
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->VLESS);
  EXPECT_TRUE(r->AWG);
  auto e = h.last()["selftest"];
  EXPECT_EQ(e.Status, kWarning);
  EXPECT_TRUE(has(e.Detail, "не работает: xray: служба active, слушает порт: 0 — сервер сохранён только с работающим "
                            "протоколом"));
}

TEST(Steps, ClientCheckFailureIsRemark) {
  Harness h;
  // The client-side check is a caller-supplied callback that sees the finished profile. Its
  // failure becomes a warning with advice rather than ending the run.
  h.opt.ClientCheck = [](const base::Context&, const profile::Server& s) -> base::Result<std::string> {
    EXPECT_TRUE(s.VLESS.has_value());
    return base::Fail("порт 203.0.113.5:443 недоступен");
  };
  auto r = h.run();
  ASSERT_TRUE(r);
  auto e = h.last()["client-check"];
  EXPECT_EQ(e.Status, kWarning);
  EXPECT_TRUE(has(e.Detail, "порт 203.0.113.5:443 недоступен. Сервер сохранён. Если подключиться не получится — "
                            "откройте TCP 443 и UDP "));
}

TEST(Steps, DomainCheck) {
  // Runs the first six steps with a custom resolution answer and returns the "domain" event.
  auto runDomain = [](const std::string& answer) {
    Harness h;
    h.opt.Domain = "vpn.example.com";
    h.opt.AcceptLE = true;
    h.happy.tweak = [answer](const std::string& t) -> std::optional<base::Result<provision::Result>> {
      if (has(t, "getent ahostsv4")) return out(answer);
      return std::nullopt;
    };
    auto steps = allSteps();
    steps.resize(6);
    (void)h.run(steps);
    return h.last()["domain"];
  };
  // Public address matches although the interfaces are private.
  auto ok = runDomain("RES=198.51.100.7 \nSRC=public\nPUB=198.51.100.7\nLOCAL=10.0.0.5 \n");
  EXPECT_EQ(ok.Status, kOK);
  EXPECT_EQ(ok.Detail, "vpn.example.com → 198.51.100.7 (адрес этого сервера)");
  // A loopback resolution is reported as the domain not being found in DNS.
  auto lo = runDomain("RES=127.0.0.1 \nSRC=local\nPUB=198.51.100.7\n");
  EXPECT_TRUE(has(lo.Detail, "домен vpn.example.com не найден в DNS")) << lo.Detail;
  auto other = runDomain("RES=192.0.2.9 \nPUB=198.51.100.7\n");
  EXPECT_TRUE(has(other.Detail, "указывает на 192.0.2.9, а у этого сервера адрес 198.51.100.7")) << other.Detail;
}

TEST(Steps, WebScriptAndResult) {
  Harness h;
  h.opt.Domain = "vpn.example.com";
  h.opt.AcceptLE = true;
  h.opt.LEEmail = "o'brien@example.com";
  h.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    // An existing certificate with a disabled renewal timer gives a warning that names the timer's
    // state.
    if (has(t, "certbot certonly")) return out("CERT=existing\nUNTIL=Mar 1 2027\nTIMER=disabled\n");
    if (has(t, "getent ahostsv4")) return out("RES=203.0.113.5\n");
    return std::nullopt;
  };
  auto steps = allSteps();
  steps.resize(7);
  (void)h.run(steps);
  auto e = h.last()["web"];
  EXPECT_EQ(e.Status, kWarning);
  EXPECT_EQ(e.Detail, "nginx работает, сертификат уже был, действует до Mar 1 2027; автопродление certbot.timer не "
                      "включено (disabled)");
  auto s = h.srv->scriptsContaining("certbot certonly");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(has(s[0], "-m 'o'\\''brien@example.com'"));
  // Certificate trouble: code, summary and hint.
  Harness f;
  f.opt.Domain = "vpn.example.com";
  f.opt.AcceptLE = true;
  f.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    // Certbot exits with code 1. The detail joins the stderr lines with " | " and appends a hint
    // matched from the DNS error.
    if (has(t, "certbot certonly")) return out("", 1, "Challenge failed\nDetail: DNS problem: NXDOMAIN looking up A");
    if (has(t, "getent ahostsv4")) return out("RES=203.0.113.5\n");
    return std::nullopt;
  };
  (void)f.run(steps);
  EXPECT_TRUE(has(f.last()["web"].Detail, "сайт и сертификат (код 1): Challenge failed | Detail: DNS problem: NXDOMAIN "
                                         "looking up A — Let's Encrypt не нашёл домен в DNS"))
      << f.last()["web"].Detail;
  auto without = allSteps();
  Harness w;
  w.opt.Domain = "vpn.example.com";
  w.opt.AcceptLE = true;
  w.happy.tweak = [](const std::string& t) -> std::optional<base::Result<provision::Result>> {
    if (has(t, "getent ahostsv4")) return out("RES=203.0.113.5\n");
    return std::nullopt;
  };
  // A full run with a domain but no email: certbot must be called with the no-email flag.
  auto r = w.run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(has(w.srv->scriptsContaining("certbot certonly")[0], "--register-unsafely-without-email"));
  // Self-SNI: the proxy points at the local site with the domain as name.
  auto x = w.srv->scriptsContaining("/usr/local/etc/xray/config.json");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_TRUE(has(w.srv->scriptsContaining("openssl s_client")[0], "-connect '127.0.0.1:8443' -servername 'vpn.example.com'"));
  EXPECT_EQ(r->VLESS->SNI, "vpn.example.com");
}

}  // namespace
