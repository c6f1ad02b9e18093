// Server set-up, device addition and the server check through the running
// program's API, against the fake provisioning host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/process_fixture.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "clientcfg/share.hpp"
#include "provision/fakehost.hpp"

using J = nlohmann::json;
using provtest::FakeHost;

namespace {

// The fake host's root password, also sent as the SSH password in every request.
constexpr const char* kPass = "Root-Pass-1x";

bool has(const std::string& s, const std::string& x) { return s.find(x) != std::string::npos; }

struct Reply {
  int status = 0;
  J body;
};

// Sends the JSON body with the program's token header. A failed request gives status 0 and a null
// body, so the status checks below report it.
Reply post(Program& p, const std::string& path, const J& body, int readSeconds = 10) {
  auto c = p.client();
  c.set_read_timeout(std::chrono::seconds(readSeconds));
  auto res = c.Post(p.q(path).c_str(), p.tokenHeader(), body.dump(), "application/json");
  if (!res) return {};
  // Parsing without exceptions turns a non-JSON body into a discarded value instead of aborting
  // the test.
  return {res->status, J::parse(res->body, nullptr, false)};
}

J state(Program& p) {
  auto res = p.client().Get(p.q("/api/state").c_str());
  return res ? J::parse(res->body, nullptr, false) : J();
}

// Waits until the job is no longer running and returns it.
J waitJob(Program& p, int seconds = 120) {
  // Polls the state every 100 ms until a job object reports running false. On timeout it records a
  // failure and returns an empty object, so later field checks fail instead of crashing.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    J s = state(p);
    if (s.is_object() && s["job"].is_object() && !s["job"]["running"].get<bool>()) return s["job"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the job did not end within " << seconds << " s: " << state(p)["job"].dump(1);
  return J::object();
}

std::map<std::string, J> stepsByID(const J& job) {
  std::map<std::string, J> m;
  // Steps are keyed by id; a repeated id would keep the last entry.
  for (const auto& e : job["steps"]) m[e["id"].get<std::string>()] = e;
  return m;
}

struct Env {
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<Program> prog;
  std::string dir;

  // False with the reason set when the machine cannot run the fake host.
  bool start(const std::string& name, std::string* why) {
    // The fake host is started first, so a machine that cannot run it skips without starting the
    // program.
    host = FakeHost::Start(kPass, why);
    if (!host) return false;
    dir = TempDir("prov-" + name);
    // Port 0 lets the program pick a free port; an empty url means it never reported where it
    // listens.
    prog = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
    if (!prog || prog->url.empty()) {
      *why = "программа не запустилась";
      return false;
    }
    return true;
  }
  J provision(J req) {
    // A host given in the request is kept; otherwise the fake host's address is used. The password
    // defaults the same way.
    req["host"] = req.value("host", host->Address());
    if (!req.contains("password")) req["password"] = kPass;
    auto r = post(*prog, "/api/provision", req);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return waitJob(*prog);
  }
  J server(const std::string& id) {
    J all = state(*prog)["servers"];
    for (const auto& s : all)
      if (s["id"] == id) return s;
    ADD_FAILURE() << "no server " << id << " in " << all.dump();
    return J();
  }
  J exported(const std::string& id) {
    auto res = prog->client().Get(prog->q("/api/server/export?id=" + id).c_str());
    return res ? J::parse(res->body, nullptr, false) : J();
  }
  std::string logText() {
    std::string all;
    std::error_code ec;
    // Every file under the logs folder is read, with errors ignored through ec, and the log served
    // by the API is appended.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/logs", ec))
      all += ReadAll(e.path().string());
    auto res = prog->client().Get(prog->q("/api/log").c_str());
    if (res) all += res->body;
    return all;
  }
};

// A machine that cannot host the fake skips; a missing real core fails.
#define START_ENV(env, name)                                                       \
  Env env;                                                                         \
  {                                                                                \
    if (auto missing = FakeHost::RealCoreMissing(); !missing.empty()) FAIL() << missing; \
    std::string why;                                                               \
    if (!env.start(name, &why)) GTEST_SKIP() << why;                               \
  }

TEST(ProvisionAPI, BadInputIsRefusedBeforeAnythingStarts) {
  std::string dir = TempDir("prov-bad");
  auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
  ASSERT_TRUE(p && !p->url.empty());
  struct Case {
    J req;
    std::string want;
  } cases[] = {
      {{{"host", "1.2.3.4:0"}, {"password", "x"}, {"vless", true}}, "неверный порт SSH \"0\""},
      {{{"host", "1.2.3.4:ssh"}, {"password", "x"}, {"vless", true}}, "неверный порт SSH \"ssh\""},
      {{{"host", "  "}, {"password", "x"}, {"vless", true}}, "укажите IP-адрес сервера"},
      {{{"host", "1.2.3.4"}, {"password", "x"}, {"newPassword", "1234567"}, {"vless", true}},
       "новый пароль должен быть не короче 8 символов"},
      {{{"host", "1.2.3.4"}, {"password", "x"}, {"newPassword", "пароль7"}, {"vless", true}},
       "новый пароль должен быть не короче 8 символов"},  // 7 letters in 13 bytes
      {{{"host", "1.2.3.4"}, {"vless", true}}, "укажите пароль SSH"},
      {{{"host", "1.2.3.4"}, {"password", "x"}}, "выберите хотя бы один протокол"},
      {{{"host", "1.2.3.4"}, {"password", "x"}, {"vless", true}, {"domain", "bad_name"}, {"acceptLE", true}},
       "\"bad_name\" — не похоже на имя домена (пример: myvpn.duckdns.org)"},
      {{{"host", "1.2.3.4"}, {"password", "x"}, {"vless", true}, {"domain", "vpn.example.com."}},
       "для своего домена отметьте согласие с условиями Let's Encrypt"},
  };
  // Every invalid request is refused with 400 and the exact message before any job starts.
  for (const auto& c : cases) {
    auto r = post(*p, "/api/provision", c.req);
    EXPECT_EQ(r.status, 400) << c.req.dump();
    EXPECT_EQ(r.body.value("error", ""), c.want) << c.req.dump();
  }
  // A domain with VLESS off is not looked at; an unreachable address fails in the job.
  auto r = post(*p, "/api/provision",
                {{"host", "127.0.0.1:1"}, {"password", "x"}, {"awg", true}, {"domain", "bad_name"}});
  // With VLESS off, the bad domain is not checked; the job starts and fails in step 1 because port
  // 1 is closed.
  EXPECT_EQ(r.status, 200) << r.body.dump();
  J job = waitJob(*p);
  EXPECT_TRUE(has(job.value("error", ""), "шаг 1 «Подключение по SSH»")) << job.dump();
  EXPECT_TRUE(has(job.value("error", ""), "порт 1 закрыт")) << job.dump();
  // The job's host is stored without the port.
  EXPECT_EQ(job["host"], "127.0.0.1");
  // Addresses with and without brackets and ports.
  for (const auto& [typed, want] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]:1", "::1, порт SSH 1"}, {" ::1 ", "::1, порт SSH 22"}, {"127.0.0.1:1", "127.0.0.1, порт SSH 1"}}) {
    auto ok = post(*p, "/api/provision", {{"host", typed}, {"password", "x"}, {"awg", true}});
    EXPECT_EQ(ok.status, 200) << typed << ok.body.dump();
    J j = waitJob(*p, 60);
    // The expected host is the part of the log text before the comma; the log line itself shows
    // the parsed address and the SSH port, 22 when none is typed.
    EXPECT_EQ(j["host"], want.substr(0, want.find(',')));
    auto log = p->client().Get(p->q("/api/log").c_str());
    ASSERT_TRUE(log);
    EXPECT_TRUE(has(log->body, "Нажата кнопка «Настроить сервер»: " + want)) << typed;
  }
  // Device and check requests.
  EXPECT_EQ(post(*p, "/api/server/device", {{"id", "nope"}, {"name", "a"}, {"password", "b"}}).body["error"],
            "сервер не найден");
  EXPECT_EQ(post(*p, "/api/server/check", {{"id", "nope"}}).body["error"], "сервер не найден");
  // The plans in the state view.
  J plan = state(*p)["setupPlan"];
  // The plan with a domain has 15 steps and the plain plan 13, all pending before any run.
  EXPECT_EQ(plan["domain"].size(), 15u);
  EXPECT_EQ(plan["plain"].size(), 13u);
  EXPECT_EQ(plan["plain"][0]["status"], "pending");
}

TEST(ProvisionAPI, FullRunDeviceAndCheck) {
  START_ENV(env, "full");
  J job = env.provision({{"vless", true}, {"awg", true}});
  ASSERT_TRUE(job.is_object());
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  EXPECT_FALSE(job.contains("warning"));
  auto steps = stepsByID(job);
  // A run with both protocols and no domain goes through all 13 steps of the plain plan, every one
  // ok.
  EXPECT_EQ(steps.size(), 13u);
  for (const auto& [id, e] : steps) EXPECT_EQ(e["status"], "ok") << id << ": " << e["detail"];
  EXPECT_TRUE(has(steps["client-check"]["detail"], "TCP " + env.host->IP() + ":443 открыт"));
  // The version the real core on the host reports.
  auto version = env.host->Sh("/usr/local/lib/xray-real version | head -n 1");
  ASSERT_TRUE(version);
  EXPECT_TRUE(base::HasPrefix(*version, "Xray ")) << *version;
  // The install step's detail is the first line of the core's version output without its newline.
  EXPECT_EQ(steps["xray-install"]["detail"].get<std::string>() + "\n", *version);
  std::string id = job["serverId"];
  J view = env.server(id);
  EXPECT_EQ(view["vlessPort"], 443);
  EXPECT_EQ(view["hostKey"], env.host->Fingerprint());

  // Files on the server.
  const auto& h = *env.host;
  EXPECT_EQ(h.Mode("/etc/amnezia/amneziawg/awg0.conf"), 0600);
  EXPECT_EQ(h.Mode("/etc/amnezia/amneziawg"), 0755);
  EXPECT_EQ(h.Mode("/usr/local/etc/xray/config.json"), 0640);
  EXPECT_EQ(h.Group("/usr/local/etc/xray/config.json"), "nogroup");  // the unit runs as nobody
  EXPECT_EQ(h.Mode("/etc/sysctl.d/99-quarn-vpn.conf"), 0644);
  J full = env.exported(id);
  J xcfg = J::parse(h.Read("/usr/local/etc/xray/config.json"));
  EXPECT_EQ(xcfg["inbounds"][0]["settings"]["clients"][0]["id"], full["vless"]["uuid"]);
  std::string awgConf = h.Read("/etc/amnezia/amneziawg/awg0.conf");
  // The generated config must contain the NAT rule and the port and Jc values of the exported
  // profile.
  EXPECT_TRUE(has(awgConf, "-o ens3 -j MASQUERADE"));
  EXPECT_TRUE(has(awgConf, base::Sprintf("ListenPort = %d", full["awg"]["port"].get<int>())));
  EXPECT_TRUE(has(awgConf, base::Sprintf("Jc = %d", full["awg"]["obfuscation"]["jc"].get<int>()))) << full["awg"].dump();
  std::string calls = h.Calls();
  EXPECT_TRUE(has(calls, "apt-get -o DPkg::Lock::Timeout=600 -q install -y curl ca-certificates"));
  EXPECT_TRUE(has(calls, "add-apt-repository -y ppa:amnezia/ppa"));
  EXPECT_TRUE(has(calls, "curl -fsSL --proto =https --retry 3 -o /tmp/xray-install.sh https://github.com/"));
  EXPECT_TRUE(has(calls, "systemctl restart xray"));
  // The recorded commands on the host must never contain the root password.
  EXPECT_FALSE(has(calls, kPass));
  // No script is left behind in the server's /tmp.
  for (const auto& e : std::filesystem::directory_iterator(h.Path("/tmp")))
    EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), "quarn-") &&
                 base::HasSuffix(e.path().filename().string(), ".sh"))
        << e.path();

  // The set-up journal of the job; one connection, reported once.
  auto setupLog = env.prog->client().Get(env.prog->q("/api/setup/log.txt").c_str());
  ASSERT_TRUE(setupLog);
  EXPECT_TRUE(has(setupLog->body, "журнал настройки сервера " + env.host->IP() + "\r\n"));
  EXPECT_TRUE(has(setupLog->body, "[SETUP] [12/13] Самопроверка служб на сервере: xray активен, слушает TCP 443"));
  size_t connects = 0;
  // Counts the connection banner lines; at++ moves past each match so the search does not find it
  // again.
  for (size_t at = 0; (at = setupLog->body.find("[SETUP] SSH: SSH-2.0-OpenSSH", at)) != std::string::npos; at++)
    connects++;
  EXPECT_EQ(connects, 1u);

  // The server check.
  auto check = post(*env.prog, "/api/server/check", {{"id", id}}, 30);
  EXPECT_EQ(check.status, 200) << check.body.dump();

  // Another device: a new peer and a new client, nothing stored here.
  auto dev = post(*env.prog, "/api/server/device",
                  {{"id", id}, {"name", " Мой ноутбук/2 "}, {"password", kPass}, {"port", env.host->Port()}}, 60);
  ASSERT_EQ(dev.status, 200) << dev.body.dump();
  // The file name is the host IP plus the device name with surrounding spaces trimmed and inner
  // spaces and the slash turned into underscores.
  EXPECT_EQ(dev.body["file"], env.host->IP() + "-Мой_ноутбук_2.rizuriri.json");
  J device = J::parse(dev.body["data"].get<std::string>());
  // The device profile has no id and the server count stays 1: device profiles are handed out, not
  // stored.
  EXPECT_EQ(device.value("id", ""), "");
  EXPECT_EQ(device["name"], env.host->IP() + " · Мой ноутбук/2");
  // The first device has address .2, so the new peer gets the next one, .3.
  EXPECT_EQ(device["awg"]["clientAddress"], "10.8.0.3/32");
  EXPECT_NE(device["vless"]["uuid"], full["vless"]["uuid"]);
  EXPECT_NE(device["awg"]["clientPrivateKey"], full["awg"]["clientPrivateKey"]);
  // What the phone scans: the link of the new device and both pictures.
  auto link = clientcfg::ParseVLESSLink(dev.body.value("link", ""));
  ASSERT_TRUE(link) << dev.body.dump();
  EXPECT_EQ(link->VLESS.UUID, device["vless"]["uuid"]);
  EXPECT_TRUE(has(dev.body.value("qrVless", ""), "<svg"));
  EXPECT_TRUE(has(dev.body.value("qrAwg", ""), "<svg"));
  xcfg = J::parse(h.Read("/usr/local/etc/xray/config.json"));
  ASSERT_EQ(xcfg["inbounds"][0]["settings"]["clients"].size(), 2u);
  // The Xray client email uses hyphens where the file name used underscores.
  EXPECT_EQ(xcfg["inbounds"][0]["settings"]["clients"][1]["email"], "quarn-Мой-ноутбук-2");
  EXPECT_EQ(xcfg["inbounds"][0]["settings"]["clients"][1]["id"], device["vless"]["uuid"]);
  EXPECT_TRUE(has(h.Read("/etc/amnezia/amneziawg/awg0.conf"), "# QUARN: устройство Мой-ноутбук-2\n[Peer]\n"));
  // The preshared key went through a file (44 bytes of base64), never a command line.
  EXPECT_TRUE(has(h.Read("/var/lib/fakehost/awg-set.log"), " 44 10.8.0.3/32"));
  EXPECT_FALSE(has(h.Calls(), device["awg"]["presharedKey"].get<std::string>()));
  // Only the original server is listed afterwards.
  EXPECT_EQ(state(*env.prog)["servers"].size(), 1u);

  // A file on the server that the real core refuses: its restart fails, the
  // core's own words reach the user and the file is put back as it was.
  const std::string good = h.Read("/usr/local/etc/xray/config.json");
  J spoilt = J::parse(good);
  // A private key this short is refused by the real core, which makes the restart fail.
  spoilt["inbounds"][0]["streamSettings"]["realitySettings"]["privateKey"] = "c2hvcnQ";
  h.Write("/usr/local/etc/xray/config.json", spoilt.dump(2));
  auto refused = post(*env.prog, "/api/server/device", {{"id", id}, {"name", "Tablet"}, {"password", kPass},
                                                         {"port", env.host->Port()}}, 60);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body.value("error", ""), "invalid \"privateKey\": c2hvcnQ")) << refused.body.dump();
  // The file is left as it was just before this attempt, which is the spoilt version, before the
  // good one is written back.
  EXPECT_EQ(h.Read("/usr/local/etc/xray/config.json"), spoilt.dump(2));
  h.Write("/usr/local/etc/xray/config.json", good);

  // A proxy core that does not come back after the change: the old file returns.
  std::string before = h.Read("/usr/local/etc/xray/config.json");
  // This marker makes the fake host's xray service fail to come back after a restart.
  h.Write("/var/lib/fakehost/broken", "xray\n");
  auto bad = post(*env.prog, "/api/server/device", {{"id", id}, {"name", "Phone"}, {"password", kPass},
                                                     {"port", env.host->Port()}}, 60);
  EXPECT_EQ(bad.status, 400);
  std::string err = bad.body.value("error", "");
  EXPECT_TRUE(base::HasPrefix(err, "VLESS: обновление Xray: код 1: ")) << err;
  // The error also notes that the AmneziaWG peer was already added; that half of the change stays
  // in place.
  EXPECT_TRUE(has(err, "(участник AmneziaWG для устройства уже добавлен)")) << err;
  EXPECT_EQ(h.Read("/usr/local/etc/xray/config.json"), before);
  // The server check now fails: nothing listens any more.
  auto down = post(*env.prog, "/api/server/check", {{"id", id}}, 30);
  EXPECT_EQ(down.status, 400);
  // With xray down, the check reports the server unreachable from this computer.
  EXPECT_TRUE(has(down.body.value("error", ""), "недоступен с этого компьютера")) << down.body.dump();
  // Wrong password for a device.
  auto wrong = post(*env.prog, "/api/server/device",
                    {{"id", id}, {"name", "X"}, {"password", "nope-nope"}, {"port", env.host->Port()}}, 60);
  EXPECT_TRUE(has(wrong.body.value("error", ""), "неверный логин или пароль")) << wrong.body.dump();
  // An empty name or a missing password is refused with a hint before any connection.
  EXPECT_EQ(post(*env.prog, "/api/server/device", {{"id", id}, {"name", " "}, {"password", "x"}}).body["error"],
            "укажите название устройства, например «Ноутбук»");
  EXPECT_EQ(post(*env.prog, "/api/server/device", {{"id", id}, {"name", "a"}}).body["error"],
            "укажите пароль root от сервера");

  // No secret of the run reaches the journal.
  std::string log = env.logText();
  EXPECT_TRUE(has(log, "Сервер " + env.host->IP() + " добавлен в список"));
  // Neither the root password nor any key or identifier of either client may appear in the
  // collected logs.
  for (const std::string& secret :
       {std::string(kPass), full["vless"]["uuid"].get<std::string>(), full["vless"]["shortId"].get<std::string>(),
        full["awg"]["clientPrivateKey"].get<std::string>(), full["awg"]["presharedKey"].get<std::string>(),
        device["vless"]["uuid"].get<std::string>(), device["awg"]["presharedKey"].get<std::string>(),
        device["awg"]["clientPrivateKey"].get<std::string>()})
    EXPECT_FALSE(has(log, secret)) << secret;
}

TEST(ProvisionAPI, OwnDomain) {
  START_ENV(env, "domain");
  // The domain resolves to the host's public address, which the domain step needs to pass.
  env.host->SetDNS("vpn.example.com", "198.51.100.7");
  env.host->Write("/var/lib/fakehost/public-ip", "198.51.100.7\n");
  // The upper-case letters and the trailing dot are normalised: the step detail, the certbot call
  // and the sni all show vpn.example.com.
  J job = env.provision({{"vless", true}, {"domain", "VPN.example.com."}, {"acceptLE", true},
                         {"leEmail", "o'brien@example.com"}});
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  auto steps = stepsByID(job);
  EXPECT_EQ(steps["domain"]["detail"], "vpn.example.com → 198.51.100.7 (адрес этого сервера)");
  EXPECT_EQ(steps["web"]["detail"],
            "nginx работает, сертификат получен, действует до Mar  1 00:00:00 2027 GMT, автопродление включено");
  const auto& h = *env.host;
  EXPECT_TRUE(has(h.Read("/etc/nginx/sites-available/rizuriri.conf"), "listen 127.0.0.1:8443 ssl http2;"));
  EXPECT_TRUE(h.Exists("/etc/nginx/sites-enabled/rizuriri.conf"));
  EXPECT_FALSE(h.Exists("/etc/nginx/sites-enabled/default"));
  EXPECT_TRUE(has(h.Read("/var/www/rizuriri/index.html"), "<h1>vpn.example.com</h1>"));
  EXPECT_EQ(h.Mode("/etc/letsencrypt/renewal-hooks/deploy/rizuriri-reload-nginx.sh"), 0755);
  EXPECT_TRUE(has(h.Calls(), "certbot certonly --webroot -w /var/www/rizuriri -d vpn.example.com --cert-name "
                             "vpn.example.com --non-interactive --agree-tos -m o'brien@example.com"));
  J xcfg = J::parse(h.Read("/usr/local/etc/xray/config.json"));
  EXPECT_EQ(xcfg["inbounds"][0]["streamSettings"]["realitySettings"]["dest"], "127.0.0.1:8443");
  EXPECT_EQ(env.server(job["serverId"])["sni"], "vpn.example.com");
  // A second run keeps the certificate.
  J again = env.provision({{"vless", true}, {"domain", "vpn.example.com"}, {"acceptLE", true}});
  ASSERT_FALSE(again.contains("error")) << again.dump(1);
  // A second run finds the existing certificate and keeps it; the same host replaces the stored
  // record instead of adding one.
  EXPECT_TRUE(has(stepsByID(again)["web"]["detail"], "сертификат уже был"));
  EXPECT_EQ(state(*env.prog)["servers"].size(), 1u);  // the same host replaces its record
}

TEST(ProvisionAPI, ExpiredPasswordWithoutNewPassword) {
  START_ENV(env, "expired");
  ASSERT_TRUE(env.host->ExpirePassword());
  J job = env.provision({{"awg", true}});
  // Without a new password, the job stops at step 2 and flags needNewPassword, not a host key
  // change.
  EXPECT_EQ(job.value("needNewPassword", false), true) << job.dump(1);
  EXPECT_FALSE(job.contains("hostKeyChanged"));
  EXPECT_EQ(job.value("error", ""),
            "шаг 2 «Проверка системы и прав»: хостер требует сменить пароль при первом входе — введите новый пароль, "
            "программа сменит его сама");
}

// Root's expired password: the login succeeds, commands refuse to run, and
// OpenSSH changes the password through PAM on a terminal without printing a
// confirmation before it starts the shell.
TEST(ProvisionAPI, ExpiredPasswordWithNewPassword) {
  START_ENV(env, "newpass");
  ASSERT_TRUE(env.host->ExpirePassword());
  J ok = env.provision({{"awg", true}, {"newPassword", "Brand-New-Pass-9"}});
  ASSERT_FALSE(ok.contains("error")) << ok.dump(1);
  // The success message reaches the log, but the new password itself never does.
  EXPECT_TRUE(has(env.logText(), "Пароль сменён. Запомните новый пароль")) << env.logText();
  EXPECT_FALSE(has(env.logText(), "Brand-New-Pass-9"));
  // Later connections of the same job and new jobs use the new password.
  J again = env.provision({{"awg", true}, {"password", "Brand-New-Pass-9"}});
  EXPECT_FALSE(again.contains("error")) << again.dump(1);
}

// With keyboard-interactive as the only password method, PAM asks for the new
// password inside the login itself.
TEST(ProvisionAPI, ExpiredPasswordChangedInsideKeyboardInteractiveLogin) {
  START_ENV(env, "kbdpass");
  // Turning off PasswordAuthentication leaves keyboard-interactive as the only way to send the
  // password.
  ASSERT_TRUE(env.host->Reconfigure({"PasswordAuthentication no"}));
  ASSERT_TRUE(env.host->ExpirePassword());
  J need = env.provision({{"awg", true}});
  EXPECT_EQ(need.value("needNewPassword", false), true) << need.dump(1);
  EXPECT_TRUE(has(need.value("error", ""), "хостер требует сменить пароль при первом входе")) << need.dump(1);
  J ok = env.provision({{"awg", true}, {"newPassword", "Kbd-New-Pass-7"}});
  ASSERT_FALSE(ok.contains("error")) << ok.dump(1);
  EXPECT_TRUE(has(env.logText(), "Сервер потребовал сменить пароль при входе — пароль сменён")) << env.logText();
  EXPECT_FALSE(has(env.logText(), "Kbd-New-Pass-7"));
  J again = env.provision({{"awg", true}, {"password", "Kbd-New-Pass-7"}});
  EXPECT_FALSE(again.contains("error")) << again.dump(1);
}

TEST(ProvisionAPI, ChangedHostKeyAndReset) {
  START_ENV(env, "hostkey");
  J first = env.provision({{"awg", true}});
  ASSERT_FALSE(first.contains("error")) << first.dump(1);
  std::string oldKey = env.host->Fingerprint();
  ASSERT_TRUE(env.host->NewHostKey());
  ASSERT_NE(env.host->Fingerprint(), oldKey);
  J changed = env.provision({{"awg", true}});
  // A new host key stops the run with hostKeyChanged alone; resetHostKey then accepts the new key
  // and stores its fingerprint on the same record.
  EXPECT_EQ(changed.value("hostKeyChanged", false), true) << changed.dump(1);
  EXPECT_FALSE(changed.contains("needNewPassword"));
  J reset = env.provision({{"awg", true}, {"resetHostKey", true}});
  ASSERT_FALSE(reset.contains("error")) << reset.dump(1);
  EXPECT_EQ(env.server(reset["serverId"])["hostKey"], env.host->Fingerprint());
  EXPECT_EQ(state(*env.prog)["servers"].size(), 1u);
  EXPECT_TRUE(has(env.logText(), "Подтверждён новый ключ сервера " + env.host->IP() + " (сервер переустановлен)"));
}

// A profile imported without the server's key: device addition learns the
// key, sends nothing of the login and asks; only the confirmed key gets the
// password, and it is kept in the profile afterwards.
TEST(ProvisionAPI, DeviceOnAProfileWithoutHostKeyAsksFirst) {
  START_ENV(env, "nokey");
  J job = env.provision({{"awg", true}});
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  std::string id = job["serverId"];
  J profile = env.exported(id);
  // Re-importing the exported profile without its host key keeps the same id but leaves the key
  // empty.
  profile.erase("hostKey");
  ASSERT_EQ(post(*env.prog, "/api/server/import", profile).status, 200);
  ASSERT_EQ(env.server(id).value("hostKey", ""), "");
  const auto& h = *env.host;
  const std::string conf = h.Read("/etc/amnezia/amneziawg/awg0.conf"), calls = h.Calls();
  const std::string sshdLog = "/var/log/quarn-sshd.log";
  // What sshd logged from here on, once the connection has ended there.
  auto logSince = [&](size_t from) {
    std::string tail;
    for (int i = 0; i < 50; i++) {
      tail = h.Read(sshdLog).substr(from);
      if (has(tail, "Connection from") && (has(tail, "Disconnected from") || has(tail, "closed by"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tail;
  };
  J req = {{"id", id}, {"name", "Ноутбук"}, {"password", kPass}, {"port", h.Port()}};

  // The mark is the log size before the request, so only this request's lines are examined.
  size_t mark = h.Read(sshdLog).size();
  auto ask = post(*env.prog, "/api/server/device", req, 60);
  EXPECT_EQ(ask.status, 400);
  EXPECT_EQ(ask.body.value("hostKeyUnknown", false), true) << ask.body.dump();
  EXPECT_EQ(ask.body.value("hostKey", ""), h.Fingerprint());
  EXPECT_TRUE(has(ask.body.value("error", ""), "не сохранён ключ SSH")) << ask.body.dump();
  std::string seen = logSince(mark);
  EXPECT_TRUE(has(seen, "Connection from")) << seen;
  // Neither the user name nor the word password appears in sshd's log, so authentication never
  // began.
  EXPECT_FALSE(has(seen, "root")) << "the login began: " << seen;  // no user name, no password
  EXPECT_FALSE(has(seen, "password")) << seen;

  // A key that is not the server's: refused before the login as well.
  mark = h.Read(sshdLog).size();
  J wrong = req;
  // A well-formed but wrong fingerprint: SHA256: followed by 43 characters, the usual unpadded
  // base64 length of a SHA-256 digest.
  wrong["hostKey"] = "SHA256:" + std::string(43, 'A');
  auto refused = post(*env.prog, "/api/server/device", wrong, 60);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("error", ""),
            "ключ SSH сервера не совпал с подтверждённым — устройство не добавлено, пароль не отправлен");
  seen = logSince(mark);
  EXPECT_FALSE(has(seen, "root")) << seen;
  // Neither the AmneziaWG config nor the command record changed, so nothing ran on the host.
  EXPECT_EQ(h.Read("/etc/amnezia/amneziawg/awg0.conf"), conf);
  EXPECT_EQ(h.Calls(), calls);

  // The confirmed key: the device is added and the key is kept.
  J confirmed = req;
  confirmed["hostKey"] = h.Fingerprint();
  auto dev = post(*env.prog, "/api/server/device", confirmed, 60);
  ASSERT_EQ(dev.status, 200) << dev.body.dump();
  EXPECT_TRUE(has(h.Read("/etc/amnezia/amneziawg/awg0.conf"), "# QUARN: устройство Ноутбук\n[Peer]\n"));
  // After success, the confirmed key is stored on the record and included in the device profile.
  EXPECT_EQ(env.server(id).value("hostKey", ""), h.Fingerprint());
  EXPECT_EQ(J::parse(dev.body["data"].get<std::string>()).value("hostKey", ""), h.Fingerprint());
  EXPECT_TRUE(has(env.logText(), "Подтверждён ключ SSH сервера " + h.IP() + ": SHA256:"));
}

TEST(ProvisionAPI, BusyPorts) {
  START_ENV(env, "ports");
  env.host->Busy("tcp", 443, "apache2");
  J job = env.provision({{"vless", true}});
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  auto steps = stepsByID(job);
  EXPECT_EQ(steps["ports"]["status"], "warning");
  // With 443 held by another process, the step warns and VLESS moves to port 2053.
  EXPECT_TRUE(has(steps["ports"]["detail"], "порт 443 занят процессом \"apache2\" — VLESS будет на порту 2053"));
  EXPECT_EQ(env.server(job["serverId"])["vlessPort"], 2053);

  env.host->Busy("udp", 51820, "openvpn");
  // An explicitly requested UDP port that is busy gives no fallback: step 5 fails, listing the
  // candidate ports it tried.
  J awg = env.provision({{"awg", true}, {"awgPort", 51820}});
  EXPECT_TRUE(has(awg.value("error", ""), "шаг 5 «Проверка и выбор портов»: не найден свободный UDP-порт среди 51820"))
      << awg.dump(1);
}

TEST(ProvisionAPI, HintsAndOneProtocolGoesOn) {
  START_ENV(env, "hints");
  auto& h = *env.host;
  // apt-get fails on matching arguments with the given error text; the job error adds a hint that
  // apt is busy. Removing the marker file ends the failure.
  h.Fail("apt-get", "*install -y curl*",
         "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)");
  J locked = env.provision({{"vless", true}});
  EXPECT_TRUE(has(locked.value("error", ""), "шаг 3 «Обновление списка пакетов и установка зависимостей»: apt-get "
                                             "(код 1): E: Could not get lock"))
      << locked.dump(1);
  EXPECT_TRUE(has(locked.value("error", ""), "apt занят другим процессом"));
  std::filesystem::remove(h.Path("/var/lib/fakehost/fail/apt-get"));

  // No kernel headers: AmneziaWG is given up, VLESS goes on.
  h.Write("/var/lib/fakehost/no-headers", "");
  J job = env.provision({{"vless", true}, {"awg", true}});
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  EXPECT_EQ(job.value("warning", ""),
            "не настроен AmneziaWG — причина в шагах выше; работает только второй протокол");
  auto steps = stepsByID(job);
  EXPECT_EQ(steps["awg-install"]["status"], "failed");
  EXPECT_TRUE(has(steps["awg-install"]["detail"], "нестандартное ядро от хостера")) << steps["awg-install"];
  EXPECT_EQ(steps["awg-config"]["status"], "skipped");
  EXPECT_EQ(steps["selftest"]["status"], "ok");
  std::filesystem::remove(h.Path("/var/lib/fakehost/no-headers"));

  // The proxy core cannot be downloaded: VLESS is given up, AmneziaWG goes on.
  h.Fail("curl", "*Xray-install*", "curl: (22) The requested URL returned error: 429 from github.com");
  J x = env.provision({{"vless", true}, {"awg", true}});
  ASSERT_FALSE(x.contains("error")) << x.dump(1);
  EXPECT_EQ(x.value("warning", ""),
            "не настроен VLESS + REALITY — причина в шагах выше; работает только второй протокол");
  auto xs = stepsByID(x);
  EXPECT_TRUE(has(xs["xray-install"]["detail"], "не может скачать Xray с GitHub")) << xs["xray-install"];
  EXPECT_EQ(xs["xray-config"]["status"], "skipped");
  EXPECT_EQ(xs["awg-config"]["status"], "ok");
  EXPECT_FALSE(env.server(x["serverId"]).contains("vlessPort"));
}

TEST(ProvisionAPI, LostConnectionMidStepReconnectsOnce) {
  START_ENV(env, "drop");
  // This marker drops the connection during sysctl; the step is retried once on a new connection,
  // hence two connection reports in the log.
  env.host->Write("/var/lib/fakehost/drop/sysctl", "");
  J job = env.provision({{"awg", true}});
  ASSERT_FALSE(job.contains("error")) << job.dump(1);
  std::string log = env.logText();
  EXPECT_TRUE(has(log, "— переподключаюсь и повторяю шаг «Сетевые настройки (пересылка пакетов, BBR)»")) << log;
  size_t connects = 0;
  for (size_t at = 0; (at = log.find("[SETUP] SSH: SSH-2.0-OpenSSH", at)) != std::string::npos; at++) connects++;
  EXPECT_EQ(connects, 2u);  // one report per connection
  EXPECT_EQ(stepsByID(job)["network"]["status"], "ok");
}

TEST(ProvisionAPI, SecondJobAndCancel) {
  START_ENV(env, "cancel");
  // apt-get is slowed by 30 s so that the package step is still running when the second request
  // and the cancel arrive.
  env.host->Write("/var/lib/fakehost/slow/apt-get", "30\n");
  auto r = post(*env.prog, "/api/provision", {{"host", env.host->Address()}, {"password", kPass}, {"awg", true}});
  ASSERT_EQ(r.status, 200);
  // Wait until the package step runs.
  for (int i = 0; i < 200; i++) {
    J s = state(*env.prog);
    if (s["job"].is_object() && s["job"]["steps"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto again = post(*env.prog, "/api/provision", {{"host", env.host->Address()}, {"password", kPass}, {"awg", true}});
  // A second job is refused while the first one runs.
  EXPECT_EQ(again.body.value("error", ""), "настройка уже идёт");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post(*env.prog, "/api/provision/cancel", J::object()).status, 200);
  J job = waitJob(*env.prog, 20);
  // Cancelling ends the job within 10 s even though apt-get would run for 30; the package step is
  // marked failed with the cancellation message.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(job.value("error", ""), "шаг 3 «Обновление списка пакетов и установка зависимостей»: настройка остановлена")
      << job.dump(1);
  EXPECT_EQ(stepsByID(job)["packages"]["status"], "failed");
  EXPECT_TRUE(has(env.logText(), "Нажата кнопка «Отменить настройку»"));
}

}  // namespace
