// The journal side of the proxy core's output: which real core lines are
// dropped, journaled at which level, explained in Russian, and how repeats
// are folded into one line with a count.
//
// The lines of the table were written by the real core (Xray-core 26.7.28,
// the binary of shared/xray) on loopback, loglevel info (a few at debug): a
// VLESS + REALITY server in front of a threaded TLS cover site, a client with
// a socks inbound, a dokodemo DNS inbound led to the DNS module and a local
// DNS server reached through the tunnel, curl --socks5-hostname and DNS
// queries through it; then the client with a wrong public key, a wrong short
// id, an unknown client id, a closed server port and a server port whose
// packets were dropped (nftables in a private network namespace). The core's
// time stamps are cut off (one test keeps them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/xray.hpp"
#include "journal/journal.hpp"

using namespace engine;
using namespace std::chrono_literals;

namespace {

// The explanations, by their beginnings.
const std::string kReality = "Сервер не принял ключ REALITY";
const std::string kRealityServer = "Сервер отклонил REALITY-подключение";
const std::string kUnknownID = "Сервер не знает идентификатор клиента (UUID)";
const std::string kRefused = "Сервер отказывает в соединении (connection refused)";
const std::string kTimeout = "Сервер не отвечает (истекло время ожидания)";

struct Case {
  std::string line;
  std::string level;    // "" when the line is dropped
  std::string explain;  // the explanation's beginning, "" for none
  std::string explainLevel = "ERROR";
};

const std::vector<Case> kRealLines = {
    // The client's start (stdout).
    {"Xray 26.7.28 (Xray, Penetrates Everything.) 5ca6f4b7 (go1.26.11 linux/amd64)", "INFO", ""},
    {"A unified platform for anti-censorship.", "INFO", ""},
    {"[Info] infra/conf/serial: Reading config: &{Name:c-good.json Format:json}", "INFO", ""},
    {"[Info] app/dns: DNS: created UDP client initialized for 127.0.0.1:24553", "INFO", ""},
    {"[Info] transport/internet/tcp: listening TCP on 127.0.0.1:24440", "INFO", ""},
    {"[Info] transport/internet/udp: listening UDP on 127.0.0.1:24453", "INFO", ""},
    {"[Warning] core: Xray 26.7.28 started", "WARN", ""},
    {"[Debug] app/log: Logger started", "DEBUG", ""},
    {"[Debug] app/proxyman/inbound: creating stream worker on 127.0.0.1:24440", "DEBUG", ""},
    // Our built-in core's line (the hidden mode).
    {"[Info] встроенный Xray-core 26.7.28 запущен", "INFO", ""},

    // One connection through the tunnel.
    {"[Info] [3439545047] proxy/socks: TCP Connect request to tcp:127.0.0.1:24480", "", ""},
    {"[Info] [3439545047] app/dispatcher: sniffed domain: 127.0.0.1", "", ""},
    {"[Info] [2951157652] app/dispatcher: sniffed domain: localhost", "", ""},
    {"[Info] [3439545047] app/dispatcher: taking detour [proxy] for [tcp:127.0.0.1:24480]", "", ""},
    {"from tcp:127.0.0.1:53002 accepted tcp:127.0.0.1:24480 [socks -> proxy]", "", ""},
    {"from tcp:127.0.0.1:53010 accepted tcp:localhost:24480 [socks -> proxy]", "", ""},
    {"[Info] [3439545047] transport/internet/tcp: dialing TCP to tcp:127.0.0.1:24430", "", ""},
    {"[Info] [3439545047] proxy/vless/outbound: tunneling request to tcp:127.0.0.1:24480 via 127.0.0.1:24430", "", ""},
    {"[Debug] transport/internet: dialing to tcp:127.0.0.1:24430", "", ""},
    {"[Debug] proxy: XtlsPadding 79 94 0", "", ""},

    // One DNS query each: an answer, NXDOMAIN, no answer through a broken tunnel.
    {"[Info] [2487847574] proxy/dokodemo: received request for 127.0.0.1:45763", "", ""},
    {"[Debug] proxy/dokodemo: processing connection from: 127.0.0.1:45763", "", ""},
    {"[Info] [2487847574] app/dispatcher: taking detour [dns-out] for [udp:1.1.1.1:53]", "", ""},
    {"[Info] [2487847574] proxy/dns: handling DNS traffic to udp:1.1.1.1:53", "", ""},
    {"from 127.0.0.1:45763 accepted udp:1.1.1.1:53 [dns-in -> dns-out]", "", ""},
    {"[Debug] app/dns: domain www.example.lab will use DNS in order: [UDP:127.0.0.1:24553]", "", ""},
    {"[Info] app/dns: UDP:127.0.0.1:24553 querying DNS for: www.example.lab.", "", ""},
    {"[Info] transport/internet/udp: establishing new connection for udp:127.0.0.1:24553", "", ""},
    {"[Debug] transport/internet/udp: dispatch request to: udp:127.0.0.1:24553", "", ""},
    {"[Info] app/dispatcher: taking detour [proxy] for [udp:127.0.0.1:24553]", "", ""},
    {"from DNS accepted udp:127.0.0.1:24553 [dns-module -> proxy]", "", ""},
    {"[Info] proxy/vless/outbound: tunneling request to udp:127.0.0.1:24553 via 127.0.0.1:24430", "", ""},
    {"[Info] app/dns: UDP:127.0.0.1:24553 got answer: www.example.lab. TypeA -> [127.0.0.1], rtt: 9.767446ms, lock: "
     "3.281µs",
     "", ""},
    {"[Info] app/dns: UDP:127.0.0.1:24553 got answer: nx.example.lab. TypeA -> [], rtt: 619.091µs, lock: 1.979µs", "",
     ""},
    {"[Info] app/dns: failed to lookup ip for domain nx.example.lab at server UDP:127.0.0.1:24553 in serial query mode "
     "> "
     "rcode: 3",
     "", ""},
    {"[Info] app/dns: failed to lookup ip for domain www.example.lab at server UDP:127.0.0.1:24553 in serial query "
     "mode "
     "> app/dns: record not found",
     "", ""},
    {"[Info] proxy/dns: ip query > app/dns: returning nil for domain www.example.lab > app/dns: record not found", "",
     ""},
    {"[Info] transport/internet/udp: failed to handle UDP input > io: read/write on closed pipe", "", ""},

    // Connections of the direct outbound (a closed port, a name that does
    // not exist): they concern one site, not the tunnel.
    {"[Info] [3248385836] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/freedom: failed to open connection to tcp:127.0.0.1:24481 > common/retry: [dial tcp 127.0.0.1:24481: "
     "connect: connection refused] > common/retry: all retry attempts failed",
     "", ""},
    {"[Info] [2799289128] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/freedom: failed to open connection to tcp:nx.nowhere.invalid:24481 > common/retry: [dial tcp: lookup "
     "nx.nowhere.invalid on 10.255.255.53:53: no such host] > common/retry: all retry attempts failed",
     "", ""},

    // The client with a wrong public key or short id: the server hands the
    // connection to its cover site. With a cover certificate that verifies
    // for the name (a real site), the core says so five times a connection.
    {"[Error] [1903112192] transport/internet/reality: REALITY: received real certificate (potential MITM or "
     "redirection)",
     "ERROR", kReality},
    {"[Info] [1903112192] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/vless/outbound: failed to find an available destination > common/retry: [transport/internet/reality: "
     "REALITY: processed invalid connection] > common/retry: all retry attempts failed",
     "ERROR", kReality},
    // With a cover certificate that does not verify (the lab's own).
    {"[Info] [3644744238] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/vless/outbound: failed to find an available destination > common/retry: [x509: certificate signed by "
     "unknown authority] > common/retry: all retry attempts failed",
     "ERROR", kReality},
    // The server is down: the port is closed.
    {"[Info] [3590603642] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp 127.0.0.1:24439: "
     "connect: connection refused] > common/retry: all retry attempts failed",
     "ERROR", kRefused},
    // The server's packets are dropped (about 82 s per connection).
    {"[Info] [3699084659] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
     "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp 127.0.0.1:24437: i/o "
     "timeout] > common/retry: all retry attempts failed",
     "ERROR", kTimeout},
    // An unknown client id: the client logs nothing but "tunneling request"
    // (dropped above); the server closes the connection.

    // The server's side.
    {"[Warning] infra/conf: REALITY: The default minimal client version is Xray-core v26.3.27, other clients may be "
     "refused to connect",
     "WARN", ""},
    {"[Info] [2911465099] proxy/vless/inbound: firstLen = 274", "", ""},
    {"[Info] [2911465099] proxy/vless/inbound: received request for tcp:127.0.0.1:24480", "", ""},
    {"[Info] [2911465099] app/dispatcher: default route for tcp:127.0.0.1:24480", "", ""},
    {"[Info] [137036802] proxy/freedom: dialing to tcp:127.0.0.1:24480", "", ""},
    {"[Info] [2911465099] proxy/freedom: connection opened to tcp:127.0.0.1:24480, local endpoint 127.0.0.1:55500, "
     "remote endpoint 127.0.0.1:24480",
     "", ""},
    {"[Info] [3079815840] common/mux: received request for udp:127.0.0.1:24553", "", ""},
    {"from 127.0.0.1:44814 accepted tcp:127.0.0.1:24480 [vless-in >> direct]", "", ""},
    {"[Info] transport/internet/tcp: REALITY: processed invalid connection from 127.0.0.1:44892: authentication failed "
     "or validation criteria not met",
     "ERROR", kRealityServer, "WARN"},
    {"from 127.0.0.1:43058 rejected  proxy/vless/encoding: invalid request user id: "
     "766a9d74-0804-4ddb-a350-ab1a693a6120",
     "INFO", kUnknownID},
    {"[Info] [1428924601] app/proxyman/inbound: connection ends > proxy/vless/inbound: invalid request from "
     "127.0.0.1:43058 > proxy/vless/encoding: invalid request user id: 766a9d74-0804-4ddb-a350-ab1a693a6120",
     "INFO", kUnknownID},
};

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  XrayLog::Clock fn() {
    return [this] { return t; };
  }
};

std::vector<journal::Entry> entries(const journal::Journal& j) {
  std::vector<journal::Entry> out;
  for (auto& e : j.Entries())
    if (e.Source == "XRAY") out.push_back(e);
  return out;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

TEST(XrayLog, RealCoreLinesAreDroppedJournaledOrExplained) {
  for (const auto& c : kRealLines) {
    SCOPED_TRACE(c.line);
    journal::Journal j;
    FakeClock clk;
    XrayLog log(&j, 60s, clk.fn());
    log.Line(c.line);
    log.Flush();
    auto got = entries(j);
    if (c.explain.empty()) {
      EXPECT_EQ(xrayNoise(c.line), c.level.empty());
    }
    if (c.level.empty()) {
      EXPECT_TRUE(got.empty()) << got[0].Text;
      EXPECT_EQ(xrayExplain(c.line), "");
      continue;
    }
    ASSERT_EQ(got.size(), c.explain.empty() ? 1u : 2u);
    EXPECT_EQ(got[0].Text, j.Redact(c.line));
    EXPECT_EQ(got[0].Level, c.level);
    EXPECT_EQ(xrayLevel(c.line), c.level);
    if (c.explain.empty()) {
      EXPECT_EQ(xrayExplain(c.line), "");
      continue;
    }
    EXPECT_TRUE(startsWith(xrayExplain(c.line), c.explain)) << xrayExplain(c.line);
    EXPECT_EQ(got[1].Text, xrayExplain(c.line));
    EXPECT_EQ(got[1].Level, c.explainLevel);
  }
}

TEST(XrayLog, TheExplanationsAreWholeRussianSentences) {
  EXPECT_EQ(xrayExplain("[Error] [1] transport/internet/reality: REALITY: received real certificate (potential MITM "
                        "or redirection)"),
            "Сервер не принял ключ REALITY: открытый ключ, short id или имя сайта (SNI) в профиле не совпадают с "
            "сервером, и вместо VPN отвечает сайт-прикрытие. Обновите профиль с сервера");
  EXPECT_EQ(xrayExplain("[Info] [1] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
                        "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp "
                        "203.0.113.5:443: i/o timeout] > common/retry: all retry attempts failed"),
            "Сервер не отвечает (истекло время ожидания): сервер выключен, адрес в профиле неверен или соединение с "
            "ним блокируется по пути");
  // The same failures as Windows words them, and a server name not found.
  EXPECT_TRUE(startsWith(
      xrayExplain("[Info] [1] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: failed "
                  "to find an available destination > common/retry: [dial tcp 203.0.113.5:443: connectex: No "
                  "connection could be made because the target machine actively refused it.] > common/retry: all "
                  "retry attempts failed"),
      kRefused));
  EXPECT_TRUE(startsWith(
      xrayExplain("[Info] [1] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: failed "
                  "to find an available destination > common/retry: [dial tcp: lookup vpn.example.org: no such host] "
                  "> common/retry: all retry attempts failed"),
      "Не удаётся найти адрес сервера по имени (DNS)"));
  // A tunnelled connection that ends with a time-out is no dial failure.
  EXPECT_EQ(xrayExplain("[Info] [1] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: "
                        "connection ends > read tcp 10.0.0.2:5000->203.0.113.5:443: i/o timeout"),
            "");
  EXPECT_EQ(xrayExplain("[Warning] core: Xray 26.7.28 started"), "");
}

TEST(XrayLog, TheFoldKeyLeavesOutWhatDiffersPerConnection) {
  struct {
    std::string line, key;
  } cases[] = {
      {"[Info] [3590603642] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
       "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp 127.0.0.1:24439: "
       "connect: connection refused] > common/retry: all retry attempts failed",
       "[Info] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
       "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp #: connect: connection "
       "refused] > common/retry: all retry attempts failed"},
      {"2026/12/17 04:03:52.403948 [Info] app/dns: UDP:127.0.0.1:24553 querying DNS for: www.example.lab.",
       "# # [Info] app/dns: # querying DNS for: #."},
      {"[Error] [7] proxy/tun: connection closed > proxy/vless/encoding: failed to read response version > "
       "766a9d74-0804-4ddb-a350-ab1a693a6120 (sniffed: example.org)",
       "[Error] proxy/tun: connection closed > proxy/vless/encoding: failed to read response version > # (sniffed: "
       "#)"},
      {"[Warning] core: it ends. Really.", "[Warning] core: it ends. Really."},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayFoldKey(c.line), c.key) << c.line;

  // The failure of a connection (with its id) and of the DNS module's query
  // through the tunnel (without one) are the same message.
  EXPECT_EQ(xrayFoldKey("[Info] [3590603642] app/proxyman/outbound: app/proxyman/outbound: failed to process "
                        "outbound traffic > proxy/vless/outbound: failed to find an available destination > "
                        "common/retry: [dial tcp 127.0.0.1:24439: connect: connection refused] > common/retry: all "
                        "retry attempts failed"),
            xrayFoldKey("[Info] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
                        "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp "
                        "127.0.0.1:24439: connect: connection refused] > common/retry: all retry attempts failed"));
}

TEST(XrayLog, FiveHundredFailuresMakeOneLineOneExplanationAndOneCount) {
  journal::Journal j;
  FakeClock clk;
  XrayLog log(&j, 60s, clk.fn());
  auto failure = [](int id) {
    return "[Info] [" + std::to_string(3000000000 + id * 7919) +
           "] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: "
           "failed to find an available destination > common/retry: [dial tcp 127.0.0.1:24439: connect: connection "
           "refused] > common/retry: all retry attempts failed";
  };
  for (int i = 0; i < 500; i++) {
    clk.t += 20ms;
    log.Line("[Info] [" + std::to_string(i) + "] app/dispatcher: taking detour [proxy] for [tcp:example.org:443]");
    log.Line(failure(i));
  }
  auto got = entries(j);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, j.Redact(failure(0)));
  EXPECT_EQ(got[0].Level, "ERROR");
  EXPECT_TRUE(startsWith(got[1].Text, kRefused));

  log.Flush();
  got = entries(j);
  ASSERT_EQ(got.size(), 3u);
  // 499 repeats from 20 ms to 10 s.
  EXPECT_EQ(got[2].Text, j.Redact(failure(0) + " (повторилось ещё 499 раз за 10 с)"));
  EXPECT_EQ(got[2].Level, "ERROR");
  log.Flush();
  EXPECT_EQ(entries(j).size(), 3u);
}

TEST(XrayLog, ARepeatAfterTheWindowIsWrittenAgainAndTheCountComesWithTheNextLine) {
  journal::Journal j;
  FakeClock clk;
  XrayLog log(&j, 60s, clk.fn());
  const std::string real =
      "2026/12/17 04:03:51.862128 [Error] [1903112192] transport/internet/reality: REALITY: "
      "received real certificate (potential MITM or redirection)";
  auto stamped = [&](int id) {
    auto s = real;
    s.replace(s.find("1903112192"), 10, std::to_string(id));
    return s;
  };
  log.Line(stamped(100));  // t = 0
  clk.t += 10s;
  log.Line(stamped(101));
  clk.t += 20s;
  log.Line(stamped(102));            // t = 30 s
  ASSERT_EQ(entries(j).size(), 2u);  // the line and its explanation

  // The window ends at 60 s; a dropped line brings the count.
  clk.t += 31s;
  log.Line("[Info] [5] app/dispatcher: sniffed domain: example.org");
  auto got = entries(j);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Text,
            j.Redact("[Error] [100] transport/internet/reality: REALITY: received real certificate (potential MITM or "
                     "redirection) (повторилось ещё 2 раза за 30 с)"));
  EXPECT_EQ(got[2].Level, "ERROR");

  // A new window: the line and its explanation again, no count for one.
  log.Line(stamped(103));
  log.Flush();
  got = entries(j);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].Text, j.Redact(stamped(103)));
  EXPECT_TRUE(startsWith(got[4].Text, kReality));
}

TEST(XrayLog, InterleavedKindsAreCountedEachAndTheWordAgreesWithTheNumber) {
  // Per connection: five refused certificates, then the failure.
  journal::Journal j;
  FakeClock clk;
  XrayLog log(&j, 60s, clk.fn());
  const std::string cert =
      "[Error] [7] transport/internet/reality: REALITY: received real certificate (potential MITM or redirection)";
  const std::string fail =
      "[Info] [7] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
      "proxy/vless/outbound: failed to find an available destination > common/retry: [transport/internet/reality: "
      "REALITY: processed invalid connection] > common/retry: all retry attempts failed";
  for (int c = 0; c < 22; c++) {
    for (int i = 0; i < 5; i++) log.Line(cert);
    log.Line(fail);
    clk.t += 1s;
  }
  log.Flush();
  auto got = entries(j);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Text, j.Redact(cert));
  EXPECT_TRUE(startsWith(got[1].Text, kReality));
  EXPECT_EQ(got[2].Text, j.Redact(fail));
  EXPECT_EQ(got[3].Text, j.Redact(cert + " (повторилось ещё 109 раз за 21 с)"));
  EXPECT_EQ(got[4].Text, j.Redact(fail + " (повторилось ещё 21 раз за 21 с)"));

  struct {
    int repeats;
    std::string word;
  } words[] = {{1, "раз"},  {2, "раза"},  {4, "раза"},  {5, "раз"},   {11, "раз"},
               {12, "раз"}, {22, "раза"}, {111, "раз"}, {104, "раза"}};
  for (const auto& w : words) {
    journal::Journal jj;
    XrayLog l(&jj, 60s, clk.fn());
    for (int i = 0; i <= w.repeats; i++) l.Line("[Warning] core: something odd");
    l.Flush();
    auto e = entries(jj);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].Text, "[Warning] core: something odd (повторилось ещё " + std::to_string(w.repeats) + " " + w.word +
                             " за 1 с)");
    EXPECT_EQ(e[1].Level, "WARN");
  }
}
