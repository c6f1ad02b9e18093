// The application going away without Shutdown while its work is under way:
// a provisioning job dialling a server that never answers, the probe of a
// fresh connection and the automatic connection waiting to try again. The
// object must end all of it, wait for it and go within a few seconds, and
// nothing may touch it afterwards (the sanitizer tree runs this test too).
#include "app_lab.hpp"

using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

using applab::kOtherIP;
using applab::server;
using Teardown = applab::AppLab;

// Reads what the peer has sent so far; true when its end has come.
bool endedNow(ts::Socket s) {
  char buf[4096];
  while (ts::WaitReadable(s, 0) == 1)
    if (ts::Recv(s, buf, sizeof buf) <= 0) return true;
  return false;
}

TEST_F(Teardown, AppGoesWithoutShutdownInTheMiddleOfItsWork) {
  opts.connect.probeWindow = 120s;  // the echo names another address: the probe keeps asking
  opts.connect.probePause = 100ms;
  opts.connect.autoRetry = 120s;  // the automatic connection waits long before its next attempt
  echo(kOtherIP);
  prepare({server("s1", profile::kVLESSReality, true, false)}, [](prefs::Prefs& p) { p.AutoProtect = true; });
  setMode("exit-error");
  startApp();
  ASSERT_TRUE(waitJournal("Автоподключение VPN, попытка 1 из 8", 20s)) << base::Join(journal(), "\n");

  setMode("");
  auto [code, body] = post("/api/xray/start", R"({"id":"s1"})");
  ASSERT_EQ(code, 200) << body;
  ASSERT_TRUE(waitJournal("проверяю связь")) << base::Join(journal(), "\n");
  int asked = e1->Hits();
  ASSERT_TRUE(applab::waitUntil([&] { return e1->Hits() >= asked + 2; }, 10s));  // the probe asks on

  // A server that takes the connection and never says a word: the SSH
  // client sends its own greeting and waits for the server's.
  ts::Listener silent("127.0.0.1");
  ASSERT_TRUE(silent.Ok());
  auto [pcode, pbody] = post("/api/provision", R"({"host":"127.0.0.1:)" + std::to_string(silent.Port()) +
                                                   R"(","password":"secret-pass","vless":true})");
  ASSERT_EQ(pcode, 200) << pbody;
  ASSERT_EQ(ts::WaitReadable(silent.Handle(), 10000), 1);
  ts::Socket dialled = silent.Accept();
  ASSERT_GE(dialled, 0);
  ASSERT_TRUE(state()["job"]["running"].get<bool>());
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(endedNow(dialled));  // the client is still waiting

  auto t0 = std::chrono::steady_clock::now();
  a.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The job was cancelled and waited for: its connection is closed by the
  // time the object is gone.
  bool ended = endedNow(dialled);
  EXPECT_TRUE(ended) << "the job still dials after the application went";
  if (!ended) {
    // What still runs meets the freed object once the client gives up on
    // its own (its deadline is 40 s): the process stays that long, so the
    // sanitizer sees it.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      ts::WaitReadable(dialled, 1000);
      if (endedNow(dialled)) break;
    }
    std::this_thread::sleep_for(2s);
  }
  ts::CloseSocket(dialled);
}

}  // namespace
