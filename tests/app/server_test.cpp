// The control server's doors in process: the window's one-time code and the
// gate in front of the routes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/app.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

struct Served {
  ts::TempDir dir{"control"};
  std::unique_ptr<app::App> a;
  int port = 0;

  explicit Served(app::AppOptions opts = {}) {
    auto made = app::App::New(dir.str(), std::move(opts));
    EXPECT_TRUE(made) << made.error().msg;
    if (!made) return;
    a = std::move(*made);
    auto url = a->Listen(0);
    EXPECT_TRUE(url);
    port = std::stoi(a->host().substr(a->host().find(':') + 1));
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10s);
    return c;
  }
};

std::string codeOf(const std::string& url) { return url.substr(url.find("?c=") + 3); }

// Whether the server has closed the connection (without waiting).
bool closedByServer(ts::Socket s) {
  if (ts::WaitReadable(s, 0) <= 0) return false;
  char c;
  return ts::Recv(s, &c, 1) <= 0;
}

}  // namespace

// The window's address holds a code, not the token; the page trades it once
// for the token, and a code traded or older than its life gives nothing.
TEST(ControlServer, WindowCodeIsTradedOnceForTheToken) {
  app::AppOptions opts;
  opts.server.windowCode = 600ms * ts::kTimeScale;
  Served s(opts);
  ASSERT_TRUE(s.a);
  auto c = s.client();
  auto trade = [&](const std::string& code) {
    auto res = c.Post("/api/session", "{\"code\":\"" + code + "\"}", "application/json");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };

  std::string url = s.a->WindowURL();
  EXPECT_EQ(url.rfind("http://" + s.a->host() + "/?c=", 0), 0u) << url;
  EXPECT_EQ(url.find(s.a->token()), std::string::npos) << url;
  std::string code = codeOf(url);
  EXPECT_EQ(code.size(), 32u);

  // The address itself brings the page without the token and leaves the code valid.
  auto page = c.Get(("/?c=" + code).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find(s.a->token()), std::string::npos);
  EXPECT_EQ(page->body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_NE(page->body.find("let T = \"\";"), std::string::npos);

  // Two windows, two codes, each good once, in any order.
  std::string second = codeOf(s.a->WindowURL());
  EXPECT_NE(second, code);
  auto got = trade(second);
  EXPECT_EQ(got.first, 200);
  EXPECT_EQ(got.second, "{\"token\":\"" + s.a->token() + "\"}\n");
  got = trade(code);
  EXPECT_EQ(got.first, 200);
  EXPECT_EQ(got.second, "{\"token\":\"" + s.a->token() + "\"}\n");
  for (const std::string& again : {code, second, std::string(), std::string(32, '0'), s.a->token()}) {
    got = trade(again);
    EXPECT_EQ(got.first, 403) << again;
    EXPECT_EQ(got.second, "forbidden\n") << again;
  }

  // A code left unused past its life.
  std::string late = codeOf(s.a->WindowURL());
  std::this_thread::sleep_for(700ms * ts::kTimeScale);
  EXPECT_EQ(trade(late).first, 403);
  EXPECT_EQ(trade(late).first, 403);
}

// Connections that never finish their head are held by nobody: beyond the
// limit the oldest are closed at once, the others when the time for the head
// is over, even while they keep sending a byte now and then; the token holder
// is served meanwhile.
TEST(ControlServer, UnfinishedHeadsAreClosedAndTheTokenHolderServed) {
  app::AppOptions opts;
  auto& lim = opts.server.listen;
  lim.head = 1000ms * ts::kTimeScale;
  lim.pending = 8;
  Served s(opts);
  ASSERT_TRUE(s.a);
  const int kSlow = 20;
  std::vector<ts::Socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    ts::Socket fd = ts::ConnectTCP("127.0.0.1", static_cast<uint16_t>(s.port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ts::SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: " + s.a->host() + "\r\nX-Pad: "));
    slow.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto res = s.client().Get(("/api/state?t=" + s.a->token()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s * ts::kTimeScale);

  // A byte per connection every 100 ms for twice the head's time.
  std::vector<std::chrono::milliseconds> closedAfter(kSlow, -1ms);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2 * lim.head) {
    for (int i = 0; i < kSlow; ++i) {
      if (closedAfter[i] >= 0ms) continue;
      if (closedByServer(slow[i])) {
        closedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        continue;
      }
      (void)ts::SendAll(slow[i], "a");
    }
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_GE(closedAfter[i], 0ms) << "connection " << i << " still open";
    // The oldest twelve made room for the newer ones.
    if (i < kSlow - 8) {
      EXPECT_LT(closedAfter[i], lim.head / 2) << "connection " << i;
    }
  }
  for (auto fd : slow) ts::CloseSocket(fd);
}
