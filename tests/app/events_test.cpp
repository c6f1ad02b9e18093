// The event stream and the JSON request helpers, in process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

struct Rec {
  std::string Name;
  int N = 0;
};
void jsonFields(base::json::IO& io, Rec& r) {
  io.field("name", r.Name);
  io.field("n", r.N);
}

// A raw client of the event stream: connects, sends the request and then
// reads only when asked.
struct StreamClient {
  testsupport::Socket fd = -1;
  StreamClient(int port, const std::string& token, int rcvbuf) {
    fd = testsupport::ConnectTCP("127.0.0.1", static_cast<uint16_t>(port), rcvbuf);
    std::string req = "GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    testsupport::SendAll(fd, req);
  }
  ~StreamClient() { testsupport::CloseSocket(fd); }
  // Reads what arrives until nothing comes for quiet.
  std::string readFor(std::chrono::milliseconds quiet) {
    std::string out;
    char buf[65536];
    for (;;) {
      if (testsupport::WaitReadable(fd, static_cast<int>(quiet.count())) <= 0) break;
      long n = testsupport::Recv(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

size_t countFrames(const std::string& s, const std::string& marker) {
  size_t n = 0;
  for (size_t pos = 0; (pos = s.find(marker, pos)) != std::string::npos; pos += marker.size()) n++;
  return n;
}

}  // namespace

TEST(ReadJSON, DecodesOrAnswers400) {
  struct Case {
    std::string body;
    int status;
    std::string errorPrefix;
  } cases[] = {
      {R"({"NAME":"x","n":2,"extra":[1]})", 0, ""},
      {"{broken", 400, "неверный запрос: неверный JSON"},
      {R"({"n":"two"})", 400, "неверный запрос: поле \"n\""},
      {std::string(1048577, ' '), 400, "неверный запрос: "},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.body = c.body;
    httplib::Response res;
    Rec r;
    bool ok = app::readJSON(req, res, r);
    EXPECT_EQ(ok, c.status == 0);
    if (ok) {
      EXPECT_EQ(r.Name, "x");
      EXPECT_EQ(r.N, 2);
      continue;
    }
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    auto j = base::json::Parse(res.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << res.body;
  }
}

TEST(EventStream, SlowClientMissesMessagesOthersGetAll) {
  testsupport::TempDir dir("events");
  auto made = app::App::New(dir.str());
  ASSERT_TRUE(made) << made.error().msg;
  auto& a = **made;
  auto url = a.Listen(0);
  ASSERT_TRUE(url);
  int port = std::stoi(a.host().substr(a.host().find(':') + 1));

  StreamClient stalled(port, a.token(), 4096);  // never reads until the end
  StreamClient reader(port, a.token(), 0);
  for (int i = 0; i < 100 && a.subscriberCount() < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(a.subscriberCount(), 2u);

  // Messages of 10 kB each, sent in bursts the reading client can follow.
  const std::string pad(10000, 'x');
  const int total = 2048;
  std::atomic<size_t> got{0};
  std::string received;
  std::thread drain([&] {
    char buf[65536];
    while (got < static_cast<size_t>(total)) {
      if (testsupport::WaitReadable(reader.fd, 5000) <= 0) break;
      long n = testsupport::Recv(reader.fd, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      got = countFrames(received, "\"kind\":\"bulk\"");
    }
  });
  std::chrono::nanoseconds sending{0};
  for (int i = 0; i < total; i++) {
    auto t0 = std::chrono::steady_clock::now();
    a.broadcast("bulk", base::json::J{{"i", i}, {"pad", pad}});
    sending += std::chrono::steady_clock::now() - t0;
    if (i % 256 == 255) {
      for (int w = 0; w < 500 && got < static_cast<size_t>(i + 1); w++) std::this_thread::sleep_for(10ms);
    }
  }
  drain.join();
  EXPECT_EQ(got.load(), static_cast<size_t>(total));
  // Every frame is one line of JSON with the members in name order.
  EXPECT_NE(received.find("data: {\"data\":{\"i\":0,"), std::string::npos);
  EXPECT_NE(received.find("},\"kind\":\"bulk\"}\n\n"), std::string::npos);
  // Offering never waited for the stalled client.
  EXPECT_LT(sending, 2s * testsupport::kTimeScale);
  std::string late = stalled.readFor(1500ms);
  size_t stalledGot = countFrames(late, "\"kind\":\"bulk\"");
  EXPECT_GT(stalledGot, 0u);
  EXPECT_LT(stalledGot, static_cast<size_t>(total) / 2) << "the stalled client should have missed messages";
}
