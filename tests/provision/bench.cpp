// Wall time of a full set-up with both protocols against the fake host, and
// how much of it is this side: the SSH connection and the round trips of
// every upload and execution, measured per step.
#include <chrono>
#include <cstdio>
#include <map>

#include "base/format.hpp"
#include "provision/fakehost.hpp"
#include "provision/sshx/sshx.hpp"
#include "provision/state.hpp"

using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
  // Call counts and summed durations per class of command within one step.
  int uploads = 0, execs = 0, others = 0;
  std::chrono::nanoseconds uploadTime{0}, execTime{0}, otherTime{0};
};

// Times every command of the wrapped transport under the current step.
class Timed : public provision::Transport {
 public:
  Timed(std::unique_ptr<provision::Transport> t, std::map<std::string, Timing>* m, std::string* step)
      : t_(std::move(t)), m_(m), step_(step) {}
  base::Result<void> Close() override { return t_->Close(); }
  std::string HostKey() const override { return t_->HostKey(); }
  base::Result<provision::Result> Run(const base::Context& ctx, std::string_view cmd, std::string_view in,
                                      provision::Result* partial) override {
    auto start = Clock::now();
    auto r = t_->Run(ctx, cmd, in, partial);
    auto d = Clock::now() - start;
    // operator[] creates the entry for the current step on its first command; step_ points at the
    // name the event callback keeps updating.
    auto& t = (*m_)[*step_];
    // Commands are classed by their text: uploads begin with umask 077, script executions run bash
    // on a file under /tmp, and everything else is counted as other.
    if (cmd.starts_with("umask 077")) {
      t.uploads++;
      t.uploadTime += d;
    } else if (cmd.find("bash /tmp/quarn-") != std::string_view::npos) {
      t.execs++;
      t.execTime += d;
    } else {
      t.others++;
      t.otherTime += d;
    }
    return r;
  }

 private:
  std::unique_ptr<provision::Transport> t_;
  std::map<std::string, Timing>* m_;
  std::string* step_;
};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  std::string why;
  auto host = provtest::FakeHost::Start("Bench-Pass-1", &why);
  if (!host) {
    std::printf("SKIP: %s\n", why.c_str());
    return 0;
  }
  sshx::Config cfg;
  cfg.Host = host->IP();
  cfg.Port = host->Port();
  cfg.User = "root";
  cfg.Password = "Bench-Pass-1";
  auto sshDial = sshx::Dial(cfg);
  std::map<std::string, Timing> per;
  // Commands issued before the first step event are counted under connect.
  std::string current = "connect";
  std::chrono::nanoseconds dialTime{0};
  int dials = 0;
  provision::DialFunc dial = [&](const base::Context& ctx) -> base::Result<std::unique_ptr<provision::Transport>> {
    auto start = Clock::now();
    auto t = sshDial(ctx);
    dialTime += Clock::now() - start;
    dials++;
    if (!t) return t;
    // Every dial is timed and its transport is wrapped, so reconnections add to both the dial
    // count and the per-step figures.
    return std::unique_ptr<provision::Transport>(std::make_unique<Timed>(std::move(*t), &per, &current));
  };
  provision::Options o;
  o.Host = host->IP();
  o.Port = host->Port();
  o.Password = "Bench-Pass-1";
  o.VLESS = o.AWG = true;
  o.ClientCheck = provision::TCPCheck;
  std::map<std::string, std::chrono::nanoseconds> stepWall;
  std::vector<std::string> order;
  Clock::time_point stepStart;
  journal::Journal j(5000);
  auto start = Clock::now();
  auto r = provision::Run(base::Context::Background(), dial, &j, [&](const provision::Event& e) {
    // A running event makes its step current and starts its wall clock; any other status closes
    // that step's wall time.
    if (e.Status == provision::kRunning) {
      current = e.ID;
      order.push_back(e.ID);
      stepStart = Clock::now();
    } else {
      stepWall[e.ID] = Clock::now() - stepStart;
    }
  }, o);
  auto wall = Clock::now() - start;
  if (!r) {
    std::printf("FAILED: %s\n", r.error().msg.c_str());
    return 1;
  }
  std::printf("%-14s %9s %8s %8s %10s %10s\n", "step", "wall ms", "uploads", "execs", "upload ms", "exec ms");
  // This side's total starts with dialing and adds uploads and other commands; execution time is
  // left out here and replaced below by the empty-command round trip times the number of
  // executions.
  std::chrono::nanoseconds ours = dialTime, uploads{0};
  bool oneEach = true;
  for (const auto& id : order) {
    const auto& t = per[id];
    std::printf("%-14s %9.1f %8d %8d %10.2f %10.2f\n", id.c_str(), ms(stepWall[id]), t.uploads, t.execs,
                ms(t.uploadTime), ms(t.execTime));
    uploads += t.uploadTime;
    ours += t.uploadTime + t.otherTime;
    // The connect, client-check and system steps are exempt. Any other step must show equal
    // uploads and executions, at most one of each: 1/1 and 0/0 pass, while 2/2 or 1/0 clear the
    // flag.
    if (id != "connect" && id != "client-check" && id != "system" && (t.uploads != t.execs || t.uploads > 1))
      oneEach = false;
  }
  // An empty command's round trip is what each execution costs this side.
  auto probe = sshDial(base::Context::Background());
  std::chrono::nanoseconds rtt{0};
  int execs = 0;
  for (const auto& [id, t] : per) execs += t.execs;
  if (probe) {
    auto s = Clock::now();
    for (int i = 0; i < 20; i++) (void)(*probe)->Run(base::Context::Background(), "true", "");
    // The average of 20 runs of a no-op command on a fresh connection.
    rtt = (Clock::now() - s) / 20;
    (void)(*probe)->Close();
  }
  ours += rtt * execs;
  std::printf("\nfull run wall time: %.1f ms\n", ms(wall));
  std::printf("SSH connections: %d, %.1f ms\n", dials, ms(dialTime));
  std::printf("uploads: %.1f ms in total; empty-command round trip %.2f ms x %d executions\n", ms(uploads), ms(rtt),
              execs);
  std::printf("our side (connection + uploads + direct commands + execution round trips): %.1f ms\n", ms(ours));
  std::printf("one upload and one execution per scripted step: %s\n", oneEach ? "yes" : "NO");
  return 0;
}
