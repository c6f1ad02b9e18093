// Connections through the real proxy core (realcore_lab.hpp): the road of a
// connection, a killed core, wrong profile values, the core beside the
// program, and the program's own checks while connecting.
#include "realcore_lab.hpp"

using namespace realcore;
using applab::kServerIP;
using namespace std::chrono_literals;
namespace ts = testsupport;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The road of a connection: link, routes, probe, web and a 100 MB transfer
// each way, names through the core's DNS, UDP to 443 blocked, private
// destinations directly; the uplink's default route with metric 100 and 0.
TEST_F(RealCore, ConnectCarryAndDisconnect) {
  prepare({stored()});
  startApp();
  std::string up = lab->PeerIPv4(1);
  for (int metric : {100, 0}) {
    SCOPED_TRACE("uplink metric " + std::to_string(metric));
    lab->Must("ip route replace default via " + up + " dev hw0 metric " + std::to_string(metric));
    size_t journalAt = journal().size();
    ASSERT_TRUE(connectTo());
    ASSERT_TRUE(waitJournal("Туннель работает: внешний IP " + kServerIP, 20s)) << base::Join(journal(), "\n");

    EXPECT_NE(inLab("ip -4 addr show dev quarn0").find("inet 172.19.0.1/30"), std::string::npos);
    std::string routes = inLab("ip -4 route show dev quarn0");
    EXPECT_NE(routes.find("0.0.0.0/1"), std::string::npos) << routes;
    EXPECT_NE(routes.find("128.0.0.0/1"), std::string::npos) << routes;
    EXPECT_NE(routeTo(ts::kBehindWeb).find("dev quarn0"), std::string::npos) << routeTo(ts::kBehindWeb);
    EXPECT_EQ(a->state()["xray"]["binary"], data + "/xray");

    // The web behind the server sees the server's own address.
    EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 10 http://" + ts::kBehindWeb + "/ip")), ts::kBehindWeb);
    if (metric == 100) {
      std::string sum = behind->AddFile("big", 100 << 20);
      EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 120 http://" + ts::kBehindWeb + "/big | sha256sum | cut -d' ' -f1")),
                sum);
      std::string file = dir->str() + "/upload";
      std::string local = lab->Exec("head -c " + std::to_string(100 << 20) + " /dev/urandom > " + file +
                                    " && sha256sum " + file + " | cut -d' ' -f1")
                              .out;
      EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 120 -T " + file + " http://" + ts::kBehindWeb + "/sink")),
                std::string(base::TrimSpace(local)) + " " + std::to_string(100 << 20));
    }

    // A name asked of the LAN's resolver is answered through the tunnel by
    // the resolvers behind the server; the LAN's resolver never sees it.
    std::string answer = inLab("python3 " QUARN_LABSERVICES " query " + kLanDNS + " " + ts::kBehindName);
    EXPECT_EQ(base::TrimSpace(answer), ts::kBehindWeb);
    EXPECT_NE(behind->DNSLog().find(ts::kBehindName + " 1"), std::string::npos) << behind->DNSLog();
    EXPECT_EQ(lanDNS->Log().find(ts::kBehindName), std::string::npos) << lanDNS->Log();

    // The resolver check's TXT question passes the core too: the analysis
    // names the resolver behind the server.
    EXPECT_TRUE(applab::waitUntil([&] { return a->state()["guard"]["ip"].value("dns", "") == kBehindResolver; }, 15s))
        << a->state()["guard"]["ip"];

    // UDP to port 443 is blocked, other UDP passes.
    lab->Must("python3 " QUARN_LABSERVICES " send " + ts::kBehindUDP + " 443 111 && python3 " QUARN_LABSERVICES
              " send " + ts::kBehindUDP + " 5353 222");
    EXPECT_TRUE(applab::waitUntil([&] { return behind->UDPLog().find("5353 222") != std::string::npos; }, 5s))
        << behind->UDPLog();
    EXPECT_EQ(behind->UDPLog().find("443 "), std::string::npos) << behind->UDPLog();

    // Private destinations go directly: the site sees the uplink's address.
    EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 10 http://" + kPrivateWeb + "/ip")), up.substr(0, up.rfind('.')) + ".2");

    auto [code, body] = post("/api/xray/stop");
    EXPECT_EQ(code, 200) << body;
    EXPECT_TRUE(applab::waitUntil([&] { return lab->IfIndex("quarn0") < 0; }, 5s));
    EXPECT_EQ(inLab("ip -4 route show | grep quarn0"), "");
    EXPECT_EQ(routeTo(ts::kBehindWeb).find("quarn0"), std::string::npos);

    // No English per-query lines of the core in the journal.
    Strings all = journal();
    Strings mine(all.begin() + static_cast<long>(journalAt), all.end());
    for (const auto& l : mine) {
      EXPECT_EQ(l.find(ts::kBehindName), std::string::npos) << l;
      EXPECT_EQ(l.find("querying DNS"), std::string::npos) << l;
    }
    behind->ClearLogs();
  }
}

// A core killed from outside: the runner reports how it ended, IPv6 comes
// back and the link goes with the core.
TEST_F(RealCore, KilledCoreGivesLastExitAndIPv6Back) {
  prepare({stored()});
  startApp();
  ASSERT_EQ(sysctl("hw0"), "0");
  ASSERT_TRUE(connectTo());
  ASSERT_TRUE(waitJournal("Туннель работает", 20s)) << base::Join(journal(), "\n");
  EXPECT_EQ(sysctl("hw0"), "1");
  int pid = a->state()["xray"]["pid"].get<int>();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitIdle());
  auto st = a->state()["xray"];
  EXPECT_NE(st.value("lastExit", "").find("завершён: signal: killed"), std::string::npos) << st;
  EXPECT_TRUE(applab::waitUntil([&] { return sysctl("hw0") == "0"; }, 5s));
  EXPECT_TRUE(applab::waitUntil([&] { return lab->IfIndex("quarn0") < 0; }, 5s));
}

// Wrong values of the profile: the core starts, but nothing passes. The
// probe, the state view and the journal say so in Russian, and nothing but
// the core's own connection to the server leaves the uplink meanwhile.
TEST_F(RealCore, WrongValuesFailTheConnectionWithoutLeaks) {
  const std::string keyRefused = "ERROR [XRAY] Сервер не принял ключ REALITY";
  const std::string idUnknown = "WARN [CHECK] Xray подключается к серверу без ошибок, но трафик дальше не идёт: скорее "
                                "всего, сервер не знает идентификатор клиента (UUID)";
  struct Case {
    const char* name;
    std::function<void(profile::VLESS&)> change;
    std::string why;  // the Russian explanation in the journal
  } cases[] = {
      {"public key", [&](profile::VLESS& v) { v.PublicKey = ts::XrayX25519().pub; }, keyRefused},
      {"short id", [](profile::VLESS& v) { v.ShortID = "0102030405060708"; }, keyRefused},
      {"client id", [](profile::VLESS& v) { v.UUID = "00000000-1111-4222-8333-444444444444"; }, idUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    fs::remove(data + "/servers.dat");
    prepare({stored(c.change)});
    startApp();
    size_t at = journal().size();
    ASSERT_TRUE(connectTo());
    ASSERT_TRUE(waitCoreLink());
    ts::LabService capture(lab->Name(),
                           {"tcpdump", "-i", "hw0", "-nn", "-U", "-w", dir->str() + "/leak.pcap", "ip and not (host " +
                                                                                                  kServerIP + " and tcp port 443)"},
                           dir->str() + "/tcpdump.log", 0, "listening on");
    ASSERT_TRUE(capture.Ok()) << capture.Log();
    ASSERT_TRUE(waitJournal("Туннель поднят, но интернет через него не работает", 40s)) << base::Join(journal(), "\n");
    // Traffic from the computer meanwhile: a web request and a name.
    EXPECT_EQ(inLab("curl -s -m 3 http://" + ts::kBehindWeb + "/ip"), "");
    (void)inLab("python3 " QUARN_LABSERVICES " query " + kLanDNS + " " + ts::kBehindName);
    capture.Stop();
    EXPECT_EQ(inLab("tcpdump -r " + dir->str() + "/leak.pcap -nn 2>/dev/null"), "");

    Strings all = journal();
    Strings mine(all.begin() + static_cast<long>(at), all.end());
    std::string text = base::Join(mine, "\n");
    EXPECT_NE(text.find("ERROR [CHECK] Туннель поднят"), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    // The connection the core's stack accepted is not taken for a working path.
    EXPECT_NE(text.find("WARN [CHECK] TCP к " + ts::kBehindWeb + ":80: соединение принял сам Xray"), std::string::npos)
        << text;
    if (c.why == keyRefused) EXPECT_EQ(text.find(idUnknown), std::string::npos) << text;
    auto g = a->state()["guard"];
    EXPECT_NE(g.value("ipErr", "").find("сервисы определения IP недоступны"), std::string::npos) << g;
    auto [code, body] = post("/api/xray/stop");
    EXPECT_EQ(code, 200) << body;
  }
}

// The program itself, with the real core beside it (none in the data folder):
// it finds the core there, and the tunnel carries traffic.
TEST_F(RealCore, TheProgramFindsTheCoreBesideItself) {
  ts::TempDir prog("prog");
  std::string exe = prog.str() + "/quarn-vpn";
  fs::copy_file(QUARN_EXE, exe);
  ASSERT_TRUE(ts::CopyRealXray(prog.str()));
  fs::remove(data + "/xray");
  // The program seals its servers with the key of its own environment.
  for (const auto& e : ProgramEnv())
    if (e.rfind("XDG_DATA_HOME=", 0) == 0) testsupport::SetEnv("XDG_DATA_HOME", e.substr(14));
  prepare({stored()});
  auto p = Program::Start({"-nowindow", "-data", data, "-port", "0"}, 10s, lab->Wrap({}), exe);
  ASSERT_TRUE(p && !p->line.empty());
  auto c = p->client();
  auto res = c.Post(p->q("/api/xray/start"), p->tokenHeader(), R"({"id":"r1","protocol":"vless-reality"})",
                    "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(waitCoreLink());
  auto st = c.Get(p->q("/api/state"), p->tokenHeader());
  ASSERT_TRUE(st);
  auto j = base::json::J::parse(st->body);
  EXPECT_EQ(j["xray"]["binary"], prog.str() + "/xray");
  EXPECT_TRUE(j["xray"]["running"].get<bool>());
  EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 10 http://" + ts::kBehindWeb + "/ip")), ts::kBehindWeb);
  res = c.Post(p->q("/api/xray/stop"), p->tokenHeader(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(applab::waitUntil([&] { return lab->IfIndex("quarn0") < 0; }, 5s));
  res = c.Post(p->q("/api/quit"), p->tokenHeader(), "{}", "application/json");
  EXPECT_EQ(p->wait(), 0);
}

// The program's own checks wait while the connection is being made: from the
// moment connecting begins, not one name question leaves the uplink (before
// the change the IP checks resolved their services over the uplink while the
// IPv6 guard waited and before the core had routed the traffic).
TEST_F(RealCore, OwnLookupsWaitForTheTunnel) {
  auto& gt = opts.guard;
  gt.ipFirst = 50ms;
  gt.ipPeriodOff = gt.ipPeriodOn = 150ms;  // the monitor asks all the time
  gt.wakePause = 0ms;
  prepare({stored()});
  startApp();
  ts::LabService capture(lab->Name(),
                         {"tcpdump", "-i", "hw0", "-nn", "-U", "-w", dir->str() + "/dns.pcap", "port 53"},
                         dir->str() + "/tcpdump.log", 0, "listening on");
  ASSERT_TRUE(capture.Ok()) << capture.Log();
  // The checks run over the uplink while the VPN is off: a question after the
  // capture began, so that the capture holds one from before the click.
  const size_t mark = lanDNS->Log().size();
  ASSERT_TRUE(applab::waitUntil([&] { return lanDNS->Log().find(".quarn.test", mark) != std::string::npos; }, 10s));
  ASSERT_TRUE(connectTo());
  ASSERT_TRUE(waitJournal("Туннель работает", 20s)) << base::Join(journal(), "\n");
  // The monitor has asked again since, through the tunnel (the core's DNS
  // answers its names from its cache).
  int hits = b1->Hits() + b2->Hits() + b3->Hits();
  ASSERT_TRUE(applab::waitUntil([&] { return b1->Hits() + b2->Hits() + b3->Hits() >= hits + 6; }, 10s));
  capture.Stop();

  int64_t began = 0;
  for (const auto& e : a->J->Entries())
    if (e.Source == "USER" && e.Text.rfind("Подключение:", 0) == 0) began = e.Time.UnixNanos() / 1000;
  ASSERT_GT(began, 0);
  auto seen = lab->Exec("tcpdump -r " + dir->str() + "/dns.pcap -nn -tt 2>/dev/null").out;
  // A round of checks that began just before the click may still send the
  // rest of its questions (they go out together, within milliseconds); the
  // hold must stop every round after that, through the IPv6 pause and the
  // core's start, which take most of a second.
  constexpr int64_t kRoundInFlightUs = 250'000;
  int before = 0;
  for (const auto& l : base::Split(seen, "\n")) {
    if (l.empty()) continue;
    // "1765950000.123456 IP 10.x.1.2.40000 > 192.0.2.53.53: ..."
    int64_t us = std::llround(std::stod(l.substr(0, l.find(' '))) * 1e6);
    if (us < began) {
      before++;
      continue;
    }
    if (us < began + kRoundInFlightUs) continue;
    ADD_FAILURE() << "a name question over the uplink while connecting or connected: " << l;
  }
  EXPECT_GT(before, 0) << seen;  // the capture did see the questions of before
}

// Protection and the kill switch on: the real core still reaches its server
// and carries the traffic; a protected program gets out only through the
// tunnel, while the direct way to the uplink's network stays open to others.
TEST_F(RealCore, KillSwitchAndProtectionLetTheCoreCarryTheTraffic) {
  std::string prot = dir->str() + "/protected";
  fs::create_directories(prot);
  fs::copy_file("/usr/bin/curl", prot + "/curl");
  std::string up = lab->PeerIPv4(1);
  ts::LabService near(lab->Peer(), {"python3", QUARN_LABSERVICES, "http", up, "8080", dir->str()},
                      dir->str() + "/near.log");
  ASSERT_TRUE(near.Ok());
  prepare({stored()}, [&](prefs::Prefs& p) {
    p.Protect = true;
    p.KillSwitch = true;
    p.ApprovedIP = kServerIP;
    p.Apps.push_back(prefs::App{prot + "/curl", "curl", base::Time::Now()});
  });
  startApp();
  ASSERT_TRUE(connectTo());
  ASSERT_TRUE(waitJournal("Туннель работает: внешний IP " + kServerIP, 20s)) << base::Join(journal(), "\n");
  auto f = a->state()["filters"];
  EXPECT_TRUE(f["active"].get<bool>() && f["killSwitch"].get<bool>()) << f;
  EXPECT_EQ(f["apps"], 1) << f;
  EXPECT_NE(inLab("nft list tables").find("quarn_vpn"), std::string::npos);

  for (const std::string curl : {std::string("curl"), prot + "/curl"}) {
    SCOPED_TRACE(curl);
    EXPECT_EQ(base::TrimSpace(inLab(curl + " -s -m 10 http://" + ts::kBehindWeb + "/ip")), ts::kBehindWeb);
  }
  std::string sum = behind->AddFile("mid", 20 << 20);
  EXPECT_EQ(base::TrimSpace(inLab(prot + "/curl -s -m 60 http://" + ts::kBehindWeb + "/mid | sha256sum | cut -d' ' -f1")),
            sum);
  // The uplink's own network: open to others, closed to the protected program.
  std::string lan = "http://" + up + ":8080/ip";
  EXPECT_EQ(base::TrimSpace(inLab("curl -s -m 5 " + lan)), up.substr(0, up.rfind('.')) + ".2");
  EXPECT_EQ(base::TrimSpace(inLab(prot + "/curl -s -m 5 " + lan)), "");
  EXPECT_EQ(a->state()["guard"]["status"], "on") << a->state()["guard"];
  EXPECT_EQ(post("/api/xray/stop").first, 200);
}
