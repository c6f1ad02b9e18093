#pragma once
// The application in process inside a network namespace made by the test,
// with the stand-in proxy core as a real child and the local HTTPS echo,
// geolocation, reputation and DNS services (root only; skipped without).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "engine/resolvconf.hpp"
#include "ipinfo/testenv.hpp"
#include "profile/fixture.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"

namespace applab {

namespace fs = std::filesystem;
using testsupport::NetLab;
using testenv::HttpsService;
using testenv::Reply;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

inline const std::string kServerIP = "203.0.113.5";  // the fixture server's host
inline const std::string kOtherIP = "198.51.100.7";

// The lab's own resolver file: "ip netns exec" puts /etc/netns/<lab>/resolv.conf
// over /etc/resolv.conf for what runs in the lab, and the application in
// process is pointed at the same file, so nothing touches the machine's own.
struct LabResolvConf {
  std::string dir, path;
  LabResolvConf(const NetLab& lab, const std::string& text)
      : dir("/etc/netns/" + lab.Name()), path(dir + "/resolv.conf") {
    fs::create_directories(dir);
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    engine::ResolvConfPath() = path;
  }
  ~LabResolvConf() {
    engine::ResolvConfPath() = "/etc/resolv.conf";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove("/etc/netns", ec);  // only when no other lab has a file there
  }
  std::string Text() const { return base::ReadFile(path).value_or("<none>"); }
};

struct AppLab : ::testing::Test {
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<LabResolvConf> resolv;  // names the LAN's resolver on the first uplink
  std::unique_ptr<NetLab::Inside> inside;
  std::unique_ptr<HttpsService> e1, e2, e3, geo, rep;
  std::unique_ptr<testenv::DnsServer> dns;
  std::unique_ptr<testsupport::TempDir> dir, keys;
  std::unique_ptr<testsupport::Listener> tcp;
  std::unique_ptr<app::App> a;
  std::string data;
  // What startApp makes the application with: the services above and short
  // waits; a test changes them before it starts the application.
  app::AppOptions opts;

  void SetUp() override {
    std::string why;
    if (!testsupport::NetLabAvailable(&why)) GTEST_SKIP() << why;
    lab = std::make_unique<NetLab>();
    ASSERT_TRUE(lab->Ok());
    ASSERT_TRUE(lab->AddUplink("hw0", 1, 100));
    ASSERT_TRUE(lab->AddUplink("hw1", 2));
    resolv = std::make_unique<LabResolvConf>(*lab, "nameserver " + lab->PeerIPv4(1) + "\n");
    // From here on every thread this test starts lives in the lab.
    inside = std::make_unique<NetLab::Inside>(*lab);
    ASSERT_TRUE(inside->Ok());
    e1 = std::make_unique<HttpsService>("127.0.0.2");
    e2 = std::make_unique<HttpsService>("127.0.0.3");
    e3 = std::make_unique<HttpsService>("127.0.0.4");
    geo = std::make_unique<HttpsService>("127.0.0.7");
    rep = std::make_unique<HttpsService>("127.0.0.6");
    dns = std::make_unique<testenv::DnsServer>();
    tcp = std::make_unique<testsupport::Listener>("127.0.0.9");
    echo(kServerIP);
    geo->Set(Reply{.status = 404});
    rep->Set(Reply{.status = 404});
    ipinfo::ServiceTable& t = opts.services;
    // By name, as the real services are: the probe resolves the first one.
    dns->A("e1.quarn.test", "127.0.0.2");
    dns->A("e2.quarn.test", "127.0.0.3");
    dns->A("e3.quarn.test", "127.0.0.4");
    t.external = {e1->NamedURL("e1.quarn.test"), e2->NamedURL("e2.quarn.test"), e3->NamedURL("e3.quarn.test")};
    t.visible = t.external;
    t.geo = geo->URL("");
    t.reputation = rep->URL("");
    t.dnsServers = {dns->Addr()};
    t.systemDNS = dns->Addr();
    t.extraCA = testenv::ClientCA();

    auto& tm = opts.connect;
    tm.probeWindow = 1500ms;
    tm.probePause = 100ms;
    tm.probeRequest = 2000ms;
    tm.probeDNS = 2000ms;
    tm.probeTCP = 2000ms;
    tm.probeTCPAddr = "127.0.0.9:" + std::to_string(tcp->Port());
    tm.autoSettle = 400ms * testsupport::kTimeScale;
    tm.autoRetry = 50ms;
    tm.geoDelay = 0ms;
    tm.geoPeriod = 150ms;
    tm.geoBackoff = 1000ms;
    tm.geoLookup = 2000ms;

    dir = std::make_unique<testsupport::TempDir>("connect");
    keys = std::make_unique<testsupport::TempDir>("connect-keys");
    testsupport::SetEnv("XDG_DATA_HOME", keys->str());
    data = dir->str();
    installCore("");
  }

  void TearDown() override {
    a.reset();
    tcp.reset();
    e1.reset(), e2.reset(), e3.reset(), geo.reset(), rep.reset(), dns.reset();
    inside.reset();
    resolv.reset();
    testsupport::UnsetEnv("XDG_DATA_HOME");
  }

  // What the three echo services answer.
  void echo(const std::string& ip) {
    for (auto* s : {e1.get(), e2.get(), e3.get()}) s->Set(Reply{.body = ip + "\n"});
  }

  // The stand-in core as "xray" in the data folder, with its mode.
  void installCore(const std::string& mode) {
    std::string core = data + "/xray";
    if (!fs::exists(core)) fs::copy_file(QUARN_STANDIN_XRAY, core);
    setMode(mode);
  }
  void setMode(const std::string& mode) {
    if (mode.empty()) {
      fs::remove(data + "/xray.mode");
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(data + "/xray.mode", mode));
    }
  }

  // Stores servers and preferences before the application starts.
  void prepare(std::vector<profile::Server> servers, const std::function<void(prefs::Prefs&)>& p = {}) {
    auto store = profile::Store::Open(data + "/servers.dat");
    ASSERT_TRUE(store);
    for (auto& s : servers) ASSERT_TRUE((*store)->Add(s));
    auto pr = std::move(prefs::Store::Open(data).value);
    pr->Update([&](prefs::Prefs& x) {
      x.DefaultsApplied = true;
      if (p) p(x);
    });
  }

  void startApp() {
    auto made = app::App::New(data, opts);
    ASSERT_TRUE(made) << made.error().msg;
    a = std::move(*made);
    auto url = a->Listen(0);
    ASSERT_TRUE(url);
  }

  httplib::Client client() {
    auto colon = a->host().find(':');
    httplib::Client c("127.0.0.1", std::atoi(a->host().c_str() + colon + 1));
    c.set_read_timeout(30s);
    return c;
  }
  // POST with the token; status and body.
  std::pair<int, std::string> post(const std::string& path, const std::string& body = "{}") {
    auto res = client().Post((path + "?t=" + a->token()).c_str(), httplib::Headers{{"X-Token", a->token()}}, body,
                             "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  base::json::J state() { return a->state(); }

  Strings journal(const std::string& source = "") {
    Strings out;
    for (const auto& e : a->J->Entries())
      if (source.empty() || e.Source == source) out.push_back(e.Level + " [" + e.Source + "] " + e.Text);
    return out;
  }
  bool waitJournal(const std::string& part, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& l : journal())
        if (l.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The stand-in core is up: its signals are set and its link is made (the
  // probe alone does not show it: in the lab it passes over the uplink).
  bool waitCoreUp() { return waitJournal("[Info] stand-in: stdout done"); }
  bool waitIdle(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!a->Xray->Status().Running) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string sysctl(const std::string& ifname) {
    return std::string(base::TrimSpace(lab->Exec("cat /proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").out));
  }
  std::string config() const { return data + "/run/xray-client.json"; }
};

// Polls cond until it holds or the limit passes.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return cond();
}

// A stored server on the lab's server address.
inline profile::Server server(const std::string& id, const std::string& preferred, bool vless, bool awg) {
  auto s = fixture::FullServer();
  s.ID = id;
  s.Host = kServerIP;
  s.Name = "Мой сервер";
  s.Preferred = preferred;
  if (!vless) s.VLESS.reset();
  if (!awg) s.AWG.reset();
  return s;
}

}  // namespace applab
