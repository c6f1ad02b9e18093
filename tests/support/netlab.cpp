#include "support/netlab.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/process.hpp"

namespace testsupport {

namespace {

LabRun run(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.stderrToStdout = true;
  auto r = base::Run(base::Context::Background(), o);
  if (!r) return {-1, r.error().msg};
  return {r->status.Success() ? 0 : (r->status.code == -1 ? 128 + r->status.signal : r->status.code), r->out};
}

// Labs whose test process is gone.
void removeStale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("quarnlab-", 0) != 0) continue;
    int pid = std::atoi(n.c_str() + 9);
    if (pid > 0 && (pid == ::getpid() || ::kill(pid, 0) == 0)) continue;
    run({"ip", "netns", "del", n});
  }
}

}  // namespace

bool NetLabAvailable(std::string* why) {
  auto say = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (::geteuid() != 0) return say("needs root");
  if (!base::LookPath("ip")) return say("needs iproute2");
  static int probed = -1;
  if (probed < 0) {
    std::string n = "quarnlab-" + std::to_string(::getpid()) + "-probe";
    probed = run({"ip", "netns", "add", n}).code == 0 ? 1 : 0;
    run({"ip", "netns", "del", n});
  }
  if (!probed) return say("network namespaces are not available");
  return true;
}

NetLab::NetLab() {
  static std::atomic<int> counter{0};
  removeStale();
  int n = ++counter;
  name_ = "quarnlab-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  peer_ = name_ + "-peer";
  base_ = 100 + n % 100;
  ok_ = run({"ip", "netns", "add", name_}).code == 0 && run({"ip", "netns", "add", peer_}).code == 0 &&
        run({"ip", "-n", name_, "link", "set", "lo", "up"}).code == 0 &&
        run({"ip", "-n", peer_, "link", "set", "lo", "up"}).code == 0;
}

NetLab::~NetLab() {
  run({"ip", "netns", "del", name_});
  run({"ip", "netns", "del", peer_});
  if (!fwd_.empty()) run({"ip", "netns", "del", fwd_});
}

std::string NetLab::PeerIPv4(int k) const { return "10." + std::to_string(base_) + "." + std::to_string(k) + ".1"; }
std::string NetLab::PeerIPv6(int k) const { return "2001:db8:" + std::to_string(k) + "::1"; }

bool NetLab::AddUplink(const std::string& ifname, int k, int defaultMetric) {
  std::string v4 = "10." + std::to_string(base_) + "." + std::to_string(k);
  std::string ks = std::to_string(k);
  std::string p = ifname + "p";
  std::vector<std::vector<std::string>> steps{
      {"ip", "-n", name_, "link", "add", ifname, "type", "veth", "peer", "name", p, "netns", peer_},
      {"ip", "-n", name_, "addr", "add", v4 + ".2/24", "dev", ifname},
      {"ip", "-n", name_, "addr", "add", "2001:db8:" + ks + "::2/64", "dev", ifname, "nodad"},
      {"ip", "-n", name_, "addr", "add", "fd00:" + ks + "::2/64", "dev", ifname, "nodad"},
      {"ip", "-n", peer_, "addr", "add", v4 + ".1/24", "dev", p},
      {"ip", "-n", peer_, "addr", "add", "2001:db8:" + ks + "::1/64", "dev", p, "nodad"},
      {"ip", "-n", peer_, "addr", "add", "fd00:" + ks + "::1/64", "dev", p, "nodad"},
      {"ip", "-n", peer_, "link", "set", p, "up"},
      {"ip", "-n", name_, "link", "set", ifname, "up"},
  };
  if (defaultMetric >= 0)
    steps.push_back({"ip", "-n", name_, "route", "add", "default", "via", v4 + ".1", "dev", ifname, "metric",
                     std::to_string(defaultMetric)});
  for (const auto& s : steps) {
    auto r = run(s);
    if (r.code != 0) {
      ADD_FAILURE() << "lab: " << s[3] << " " << s[4] << ": " << r.out;
      return false;
    }
  }
  return true;
}

bool NetLab::AddForwarded(int k) {
  std::string ks = std::to_string(k), v4 = "192.168." + ks, v6 = "fd" + ks + "::";
  std::string ns = name_ + "-fwd";
  if (run({"ip", "netns", "add", ns}).code != 0) {
    ADD_FAILURE() << "lab: cannot make " << ns;
    return false;
  }
  fwd_ = ns;
  std::vector<std::vector<std::string>> steps{
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", name_, "link", "add", "fw0", "type", "veth", "peer", "name", "fw0b", "netns", ns},
      {"ip", "-n", name_, "addr", "add", v4 + ".1/24", "dev", "fw0"},
      {"ip", "-n", name_, "addr", "add", v6 + "1/64", "dev", "fw0", "nodad"},
      {"ip", "-n", ns, "addr", "add", v4 + ".2/24", "dev", "fw0b"},
      {"ip", "-n", ns, "addr", "add", v6 + "2/64", "dev", "fw0b", "nodad"},
      {"ip", "-n", name_, "link", "set", "fw0", "up"},
      {"ip", "-n", ns, "link", "set", "fw0b", "up"},
      {"ip", "-n", ns, "route", "add", "default", "via", v4 + ".1"},
      {"ip", "-n", ns, "-6", "route", "add", "default", "via", v6 + "1"},
      {"ip", "netns", "exec", name_, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"},
  };
  for (const auto& s : steps) {
    auto r = run(s);
    if (r.code != 0) {
      std::string cmd;
      for (const auto& a : s) cmd += a + " ";
      ADD_FAILURE() << "lab: " << cmd << ": " << r.out;
      return false;
    }
  }
  return true;
}

std::vector<std::string> NetLab::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

LabRun NetLab::Exec(const std::string& cmd) const { return run({"ip", "netns", "exec", name_, "sh", "-c", cmd}); }
LabRun NetLab::ExecPeer(const std::string& cmd) const { return run({"ip", "netns", "exec", peer_, "sh", "-c", cmd}); }
LabRun NetLab::ExecForwarded(const std::string& cmd) const {
  return run({"ip", "netns", "exec", fwd_, "sh", "-c", cmd});
}

void NetLab::Must(const std::string& cmd) const {
  auto r = Exec(cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.out;
}

int NetLab::IfIndex(const std::string& ifname) const {
  auto r = Exec("cat /sys/class/net/" + ifname + "/ifindex");
  if (r.code != 0) return -1;
  return std::atoi(r.out.c_str());
}

NetLab::Inside::Inside(const std::string& ns) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

NetLab::Inside::~Inside() {
  if (saved_ >= 0) {
    if (ok_) (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

}  // namespace testsupport
