// The control server of the real program under a crowd of connections without
// the token, in a lab namespace with the stand-in core (root only; skipped
// without): the token holder's requests, a connection included, go through in
// time, the journal is written and the program's descriptors stay few.
#include <fcntl.h>
#include <poll.h>

#include <regex>

#include "app_lab.hpp"
#include "process_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CrowdedServer : applab::AppLab {
  void SetUp() override {
    AppLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The program seals its servers with the key of its own environment.
    for (const auto& e : ProgramEnv())
      if (e.rfind("XDG_DATA_HOME=", 0) == 0) testsupport::SetEnv("XDG_DATA_HOME", e.substr(14));
    prepare({applab::server("s1", profile::kVLESSReality, true, false)});
  }
};

// The soft and hard limit of open files of a process.
std::pair<std::string, std::string> fileLimits(int pid) {
  std::smatch m;
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(text, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) return {};
  return {m[1], m[2]};
}

size_t openDescriptors(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    n++;
  return n;
}

// The trickler's output, read without waiting: the last whole line that
// begins with prefix.
struct Lines {
  base::Process& proc;
  std::string buf;
  std::string last(const std::string& prefix) {
    char c[4096];
    for (;;) {
      pollfd pf{proc.stdoutFd(), POLLIN, 0};
      if (::poll(&pf, 1, 0) <= 0) break;
      auto n = proc.ReadStdout(c, sizeof c);
      if (!n || *n == 0) break;
      buf.append(c, *n);
    }
    std::string found;
    for (const auto& l : base::Split(buf.substr(0, buf.rfind('\n') + 1), "\n"))
      if (l.rfind(prefix, 0) == 0) found = l;
    return found;
  }
};

}  // namespace

TEST_F(CrowdedServer, TricklingConnectionsWithoutTheTokenHoldNothingBack) {
  // Started with the common soft limit of 1024 descriptors.
  auto p = Program::Start({"-nowindow", "-data", data, "-port", "0"}, 10s, lab->Wrap({"prlimit", "--nofile=1024:"}));
  ASSERT_TRUE(p && !p->url.empty()) << (p ? p->line : "");
  const int pid = p->proc->Pid();
  auto [soft, hard] = fileLimits(pid);
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard) << "the program raises its soft limit to the hard one";

  base::ProcessOptions o;
  o.argv = lab->Wrap({"python3", QUARN_TRICKLE, std::to_string(p->port), "1100", "1"});
  o.pipeStdout = true;
  auto started = base::Process::Start(o);
  ASSERT_TRUE(started);
  // Ended also when an assertion ends the test early.
  std::unique_ptr<base::Process, void (*)(base::Process*)> trickler(started->release(), [](base::Process* t) {
    t->Kill();
    (void)t->Wait();
    delete t;
  });
  Lines out{*trickler};
  // Every one of the connections has been tried and the open ones trickle.
  std::string crowd;
  ASSERT_TRUE(applab::waitUntil([&] { return (crowd = out.last("round ")).find(" tried=1100 ") != std::string::npos; },
                                90s))
      << out.buf;
  std::this_thread::sleep_for(2s);
  crowd = out.last("round ");

  // Meanwhile the token holder: the state, the report and a connection, each in time.
  auto c = p->client();
  c.set_connection_timeout(5s);
  c.set_read_timeout(30s);
  struct Call {
    std::string method, path, body;
    std::chrono::seconds limit;
  } calls[] = {
      {"GET", "/api/state", "", 3s},
      {"POST", "/api/report", "{}", 10s},
      {"POST", "/api/xray/start", R"({"id":"s1"})", 20s},
      {"GET", "/api/state", "", 3s},
  };
  for (const auto& call : calls) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = call.method == "GET" ? c.Get(p->q(call.path), p->tokenHeader())
                                    : c.Post(p->q(call.path), p->tokenHeader(), call.body, "application/json");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res) << call.path << ": " << httplib::to_string(res.error()) << "; " << crowd;
    EXPECT_EQ(res->status, 200) << call.path << ": " << res->body;
    EXPECT_LT(took, call.limit * testsupport::kTimeScale) << call.path << "; " << crowd;
  }
  auto st = base::json::Parse(c.Get(p->q("/api/state"))->body);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["xray"]["running"], true);

  // The crowd is still there, pushed out and coming back; the program holds
  // few descriptors for it.
  std::string round = out.last("round ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(round, m, std::regex(R"(closed=(\d+))"))) << out.buf;
  EXPECT_GT(std::stoi(m[1]), 0) << round;
  EXPECT_LT(openDescriptors(pid), 700u) << round;

  // The journal reaches its file.
  std::string file;
  for (const auto& f : fs::directory_iterator(data + "/logs")) file += ReadAll(f.path().string());
  EXPECT_NE(file.find("[STATE] Папка данных: " + data), std::string::npos) << file.substr(0, 2000);
  EXPECT_NE(file.find("[USER] Подключение: " + applab::kServerIP), std::string::npos);

  trickler.reset();
  auto stop = c.Post(p->q("/api/xray/stop"), p->tokenHeader(), "{}", "application/json");
  EXPECT_TRUE(stop && stop->status == 200);
  auto quit = c.Post(p->q("/api/quit"), p->tokenHeader(), "{}", "application/json");
  EXPECT_TRUE(quit);
  EXPECT_EQ(p->wait(), 0);
}
