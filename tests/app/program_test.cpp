// The program as a user and a second instance meet it: a real process, real HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/embedded.hpp"
#include "base/json.hpp"
#include "process_fixture.hpp"
#include "profile/fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test names its own data folder, and "-port 0" lets the program choose a free port that the
// fixture then reads from the address line. EXPECT is used because a function that returns a value
// cannot use ASSERT, so callers check again.
std::unique_ptr<Program> startFresh(const std::string& name, std::vector<std::string> extra = {}) {
  std::string dir = TempDir(name);
  std::vector<std::string> args{"-nowindow", "-data", dir, "-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = Program::Start(args);
  EXPECT_TRUE(p && !p->url.empty()) << (p ? p->line : "no process");
  return p;
}

// Rebuilds the path that TempDir produced without touching the disk, because calling TempDir again
// would wipe the running program's folder.
std::string dataDirOf(const std::string& name) {
  return (fs::temp_directory_path() / ("quarn-app-" + std::to_string(::getpid()) + "-" + name)).string();
}

}  // namespace

TEST(Program, PrintsOneLineAndServesFirstState) {
  auto p = startFresh("first");
  ASSERT_TRUE(p && !p->url.empty());
  EXPECT_EQ(p->url, "http://127.0.0.1:" + std::to_string(p->port) + "/?t=" + p->token);
  // The token must be exactly 32 lowercase hex characters.
  EXPECT_EQ(p->token.size(), 32u);
  EXPECT_EQ(p->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto c = p->client();
  auto res = c.Get(p->q("/api/state").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  ASSERT_EQ(res->body.back(), '\n');
  auto st = base::json::Parse(res->body);
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)["servers"].is_array());
  EXPECT_TRUE((*st)["servers"].empty());
  EXPECT_TRUE((*st)["job"].is_null());
  EXPECT_EQ((*st)["version"], "1.04");
  EXPECT_EQ((*st)["dataDir"], dataDirOf("first"));
  std::vector<std::string> keys;
  // Iterating the object checks that the keys come out in insertion order, not just that each one
  // is present.
  for (auto it = st->begin(); it != st->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "admin", "dataDir", "servers", "settings", "job", "xray",
                                            "awg", "ipv6Off", "prefs", "guard", "filters", "setupPlan"}));
  EXPECT_EQ((*st)["prefs"]["defaultsApplied"], true);
  // The instance file names this process and is owner-only.
  auto inst = app::ReadInstance(dataDirOf("first"));
  EXPECT_EQ(inst.URL, p->url);
  EXPECT_EQ(inst.Version, "1.04");
  // Masking with perms::all drops everything but the permission bits, so the file must be exactly
  // owner read and write.
  EXPECT_EQ(fs::status(app::InstancePath(dataDirOf("first"))).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Program, TokenHostAndRouting) {
  auto p = startFresh("token");
  ASSERT_TRUE(p && !p->url.empty());
  std::string wrongToken(32, 'a');
  std::string hostLocalhost = "localhost:" + std::to_string(p->port);
  // An empty body means the body is not checked. The table shows that the token is accepted in the
  // query or in X-Token, that a POST needs the header even when the query has the token, that a
  // Host other than the bound address is refused, and that the token is checked before routing, so
  // an unknown path gives 403 without it and 404 with it.
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
    std::string body;  // expected body when not empty
  } cases[] = {
      {"query token", "GET", p->q("/api/state"), {}, 200, ""},
      {"header token", "GET", "/api/state", p->tokenHeader(), 200, ""},
      {"no token", "GET", "/api/state", {}, 403, "forbidden\n"},
      {"wrong token", "GET", "/api/state?t=" + wrongToken, {}, 403, "forbidden\n"},
      {"short token", "GET", "/api/state?t=" + p->token.substr(1), {}, 403, "forbidden\n"},
      {"localhost host", "GET", p->q("/api/state"), {{"Host", hostLocalhost}}, 403, "forbidden\n"},
      {"post without header", "POST", p->q("/api/show"), {}, 403, "forbidden\n"},
      {"post with both", "POST", p->q("/api/show"), p->tokenHeader(), 200, "{\"ok\":true}\n"},
      {"post header only", "POST", "/api/show", p->tokenHeader(), 200, "{\"ok\":true}\n"},
      {"unknown path", "GET", p->q("/index.html"), {}, 404, "404 page not found\n"},
      {"unknown path no token", "GET", "/index.html", {}, 403, "forbidden\n"},
      {"known path other method", "POST", p->q("/api/state"), p->tokenHeader(), 405, ""},
      {"get on post route", "GET", p->q("/api/quit"), {}, 405, ""},
      {"favicon without token", "POST", "/favicon.ico", {}, 200, std::string(*app::Embedded("appicon.ico"))},
      {"shield without token", "GET", "/shield/green.ico", {}, 200, std::string(*app::Embedded("shields/green.ico"))},
      {"shield folders reduced", "GET", "/shield/x/y/red.ico", {}, 200, std::string(*app::Embedded("shields/red.ico"))},
      {"unknown shield no token", "GET", "/shield/evil.ico", {}, 403, "forbidden\n"},
      {"unknown shield with token", "GET", p->q("/shield/evil.ico"), {}, 404, "404 page not found\n"},
      // The page without the token is served without it (a window trades its
      // code); a wrong token or another host name is still refused.
      {"page without token", "GET", "/", {}, 200, ""},
      {"page with wrong token", "GET", "/?t=" + wrongToken, {}, 403, "forbidden\n"},
      {"page from another host", "GET", "/", {{"Host", hostLocalhost}}, 403, "forbidden\n"},
      {"page by post", "POST", "/", {}, 403, "forbidden\n"},
      {"code never given", "POST", "/api/session", {}, 403, "forbidden\n"},
      {"code from another host", "POST", "/api/session", {{"Host", hostLocalhost}}, 403, "forbidden\n"},
  };
  auto c = p->client();
  for (const auto& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    req.headers = tc.headers;
    // The comma operator sets both the body and the content type, and only for POST requests.
    if (tc.method == "POST") req.body = "{}", req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, tc.status) << tc.name;
    if (!tc.body.empty()) {
      EXPECT_EQ(res->body, tc.body) << tc.name;
    }
  }
  // Icons need no token and may be cached for a day (86400 seconds).
  auto icon = c.Get("/shield/yellow.ico");
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon->get_header_value("Cache-Control"), "max-age=86400");

  // HEAD on a GET route answers 200 with an empty body.
  auto head = c.Head(p->q("/api/state").c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  auto page = c.Get(p->q("/").c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
  // With the token in the query, the page carries the token in place of its placeholder.
  EXPECT_NE(page->body.find(p->token), std::string::npos);
  EXPECT_EQ(page->body.find("{{TOKEN}}"), std::string::npos);
  // Without a token the page still has no placeholder left and no token in it, and it carries the
  // same security policy.
  auto bare = c.Get("/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body.find(p->token), std::string::npos);
  EXPECT_EQ(bare->body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(bare->get_header_value("Content-Security-Policy"), page->get_header_value("Content-Security-Policy"));
}

// Nothing the program answers under /api/ stays in the browser's cache: the
// exports carry a server's keys, the state and the journal what the user did.
TEST(Program, ApiRepliesAreNotCached) {
  // Two servers are imported: the full fixture, and a copy with a new id and host, its VLESS part
  // removed and awg preferred. The copy is what makes the xray and link exports fail with 400, and
  // an unknown id gives 404.
  auto p = startFresh("nocache");
  ASSERT_TRUE(p && !p->url.empty());
  auto c = p->client();
  auto imported = c.Post(p->q("/api/server/import").c_str(), p->tokenHeader(),
                         base::json::Marshal(fixture::FullServer()), "application/json");
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "");
  profile::Server awgOnly = fixture::FullServer();
  awgOnly.ID = "srv-awg";
  awgOnly.Host = "203.0.113.9";
  awgOnly.VLESS.reset();
  awgOnly.Preferred = profile::kAmneziaWG;
  imported = c.Post(p->q("/api/server/import").c_str(), p->tokenHeader(), base::json::Marshal(awgOnly), "application/json");
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "");
  const std::string id = fixture::FullServer().ID;
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      // Every kind of export, as a file and as text, and its failures.
      {"GET", p->q("/api/server/export?id=" + id), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&view=1"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=xray"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=xray&view=1"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=awg"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=awg&view=1"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=link"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=qr-vless"), 200},
      {"GET", p->q("/api/server/export?id=" + id + "&kind=qr-awg"), 200},
      {"GET", p->q("/api/server/export?id=srv-awg&kind=xray"), 400},
      {"GET", p->q("/api/server/export?id=srv-awg&kind=link"), 400},
      {"GET", p->q("/api/server/export?id=nope&kind=awg"), 404},
      // The rest of the API, answers and refusals alike.
      {"GET", p->q("/api/state"), 200},
      {"GET", p->q("/api/log"), 200},
      {"GET", p->q("/api/log.txt"), 200},
      {"GET", p->q("/api/setup/log.txt"), 200},
      {"POST", p->q("/api/server/select"), 400},
      {"POST", "/api/session", 403},
      {"GET", "/api/server/export?id=" + id, 403},
      {"GET", p->q("/api/nothing"), 404},
  };
  for (const auto& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    // Each POST sends a code and an id that match nothing, so the routes answer with refusals. The
    // token header is added only for POST requests, through the comma operator.
    if (tc.method == "POST") req.body = R"({"code":"x","id":"nope"})", req.headers = p->tokenHeader();
    auto res = c.send(req);
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path << ": " << res->body;
    // The header is checked on every reply, refusals included.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << tc.path;
  }
}

TEST(Program, BodyLimit) {
  auto p = startFresh("limit");
  ASSERT_TRUE(p && !p->url.empty());
  auto c = p->client();
  // 1048577 is one byte over 1 MiB (1048576), so it is refused with 400 and a JSON error.
  std::string big(1048577, ' ');
  auto res = c.Post(p->q("/api/show").c_str(), p->tokenHeader(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body.rfind("{\"error\":\"неверный запрос: ", 0), 0u) << res->body;
  // Exactly the limit is accepted.
  auto ok = c.Post(p->q("/api/show").c_str(), p->tokenHeader(), std::string(1048576, ' '), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(Program, LogsAndDownloads) {
  auto p = startFresh("logs");
  ASSERT_TRUE(p && !p->url.empty());
  auto c = p->client();
  // Offered by every browser; the replies go out uncompressed all the same
  // (compressing the journal's megabytes with brotli took seconds).
  httplib::Headers offers{{"Accept-Encoding", "br, gzip, deflate"}};
  auto log = c.Get(p->q("/api/log").c_str(), offers);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(log->get_header_value("Content-Length"), std::to_string(log->body.size()));
  for (const char* path : {"/", "/api/state"}) {
    auto other = c.Get(p->q(path).c_str(), offers);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->get_header_value("Content-Encoding"), "") << path;
    // The size check makes sure each body is large enough that leaving it uncompressed is not just
    // an exemption for small replies.
    EXPECT_GT(other->body.size(), 1000u) << path;
  }
  auto list = base::json::Parse(log->body);
  ASSERT_TRUE(list && list->is_array() && !list->empty());
  // The first journal entry is the start-up entry from the APP source.
  EXPECT_EQ((*list)[0]["source"], "APP");
  EXPECT_EQ((*list)[0]["text"].get<std::string>().rfind("Запуск QUARN VPN 1.04, папка данных ", 0), 0u);
  auto txt = c.Get(p->q("/api/log.txt").c_str());
  ASSERT_TRUE(txt);
  EXPECT_NE(txt->body.find("[INFO ] [APP] Запуск QUARN VPN"), std::string::npos);
  // The text download uses CRLF line ends.
  EXPECT_NE(txt->body.find("\r\n"), std::string::npos);
  auto disp = txt->get_header_value("Content-Disposition");
  EXPECT_EQ(disp.rfind("attachment; filename=\"rizuriri-log-", 0), 0u) << disp;
  // Only the length is compared against a sample name, so the width of the time stamp is checked
  // but not its value.
  EXPECT_EQ(disp.size(), std::string("attachment; filename=\"rizuriri-log-20260101-000000.txt\"").size());
  auto setup = c.Get(p->q("/api/setup/log.txt").c_str());
  ASSERT_TRUE(setup);
  // The set-up log starts with its own header line.
  EXPECT_EQ(setup->body.rfind("QUARN VPN 1.04, ", 0), 0u);
  EXPECT_EQ(setup->body.find("[APP]"), std::string::npos);  // no job: only set-up entries
}

TEST(Program, QuitThroughApiAndSignal) {
  // Both ways of quitting run against separate data folders. Each must exit with 0, remove the
  // instance file and write the exit entry to a file under logs.
  for (bool viaSignal : {false, true}) {
    std::string name = viaSignal ? "sigterm" : "apiquit";
    auto p = startFresh(name);
    ASSERT_TRUE(p && !p->url.empty());
    std::string dir = dataDirOf(name);
    ASSERT_TRUE(fs::exists(app::InstancePath(dir)));
    if (viaSignal) {
      ::kill(p->proc->Pid(), SIGTERM);
    } else {
      auto c = p->client();
      auto res = c.Post(p->q("/api/quit").c_str(), p->tokenHeader(), "{}", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "{\"ok\":true}\n");
    }
    EXPECT_EQ(p->wait(5s), 0) << name;
    EXPECT_FALSE(fs::exists(app::InstancePath(dir))) << name;
    std::string logText;
    for (const auto& f : fs::directory_iterator(fs::path(dir) / "logs")) logText += ReadAll(f.path().string());
    EXPECT_NE(logText.find("[INFO ] [APP] Выход\n"), std::string::npos) << name;
  }
}

TEST(Program, BadFlagExitsWithTwoAndUsage) {
  auto p = Program::Start({"-nosuchflag"});
  ASSERT_TRUE(p);
  // The usage text may come on the first line or after it, so both parts are searched.
  std::string out = p->line + "\n" + p->drainOutput();
  EXPECT_EQ(p->wait(5s), 2);
  EXPECT_NE(out.find("flag provided but not defined: -nosuchflag"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage of quarn-vpn:"), std::string::npos) << out;
  EXPECT_NE(out.find("-port int"), std::string::npos);
}

TEST(Program, SecondStartOfSameVersionShowsFirstAndExits) {
  auto first = startFresh("same");
  ASSERT_TRUE(first && !first->url.empty());
  std::string dir = dataDirOf("same");
  // A second start with the same version in the same folder must exit with 0 and print no address.
  auto second = Program::Start({"-nowindow", "-data", dir, "-port", "0"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(second->url.empty()) << second->line;
  // The first instance got the show request: its window hook tried to open a window.
  auto log = first->client().Get(first->q("/api/log").c_str());
  ASSERT_TRUE(log);
  // The children run without a desktop, so the first instance's attempt to open a window fails and
  // leaves this entry in its log.
  EXPECT_NE(log->body.find("Не удалось открыть окно"), std::string::npos) << log->body;
  // It is still serving.
  EXPECT_EQ(first->client().Get(first->q("/api/state").c_str())->status, 200);
}

TEST(Program, NewVersionReplacesOldOne) {
  auto old = startFresh("replace");
  ASSERT_TRUE(old && !old->url.empty());
  std::string dir = dataDirOf("replace");
  // Pretend the running instance is an older version.
  ASSERT_TRUE(app::WriteInstance(dir, {old->url, "1.03"}));
  auto fresh = Program::Start({"-nowindow", "-data", dir, "-port", "0"}, 20s);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->url.empty()) << fresh->line;
  EXPECT_EQ(old->wait(5s), 0);
  // After the handover the old instance exits with 0 and the instance file names the new one.
  EXPECT_EQ(app::ReadInstance(dir).URL, fresh->url);
  EXPECT_EQ(fresh->client().Get(fresh->q("/api/state").c_str())->status, 200);
}

TEST(Program, UnreachableInstanceGivesAlreadyRunningBox) {
  std::string dir = TempDir("stale");
  // Another instance holds the name, but its address leads nowhere useful:
  // once to a closed port, once to a listener that never answers.
  int lockFd = ::open((fs::path(dir) / "QUARN_VPN_UI.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
  // The silent socket is bound to loopback on a port the system picks, and it listens but never
  // accepts. Connections to it queue up and requests to it never get an answer.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(silent, 8);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silentPort = ntohs(a.sin_port);

  struct Case {
    std::string url;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"http://127.0.0.1:1/?t=00", 0ms},
      {"http://127.0.0.1:" + std::to_string(silentPort) + "/?t=00", 4500ms},
      {"", 0ms},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app::WriteInstance(dir, {c.url, "1.04"}));
    auto start = std::chrono::steady_clock::now();
    auto p = Program::Start({"-nowindow", "-data", dir, "-port", "0"}, 15s);
    ASSERT_TRUE(p);
    std::string out = p->line + "\n" + p->drainOutput();
    EXPECT_EQ(p->wait(10s), 0) << c.url;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast) << c.url;
    EXPECT_LT(took, 9s) << c.url;
    EXPECT_NE(out.find("QUARN VPN уже запущен. Откройте окно щелчком по значку программы у часов."), std::string::npos)
        << out;
  }
  // Started by the logon task: no box at all.
  ASSERT_TRUE(app::WriteInstance(dir, {"", "1.04"}));
  // With -autostart the same situation ends with 0 and prints no message.
  auto quiet = Program::Start({"-autostart", "-data", dir, "-port", "0"});
  std::string out = quiet->line + quiet->drainOutput();
  EXPECT_EQ(quiet->wait(5s), 0);
  EXPECT_EQ(out.find("уже запущен"), std::string::npos) << out;
  ::close(silent);
  ::close(lockFd);
}

TEST(Program, HiddenCoreModeWithoutABuiltInCore) {
  base::ProcessOptions o;
  // The engine-xray mode is chosen by the first argument; the config path and the port given to it
  // are never used, because this build has no core for that mode.
  o.argv = {QUARN_EXE, "engine-xray", "-c", "/nonexistent/xray-client.json", "-port", "not-a-number"};
  o.env = ProgramEnv();
  // base::Run collects standard output and error separately, so the error text can be checked on
  // error alone and standard output must stay empty.
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 2);
  EXPECT_EQ(r->err, "[Error] в этой сборке Xray-core не встроен\n");
  EXPECT_EQ(r->out, "");
}
