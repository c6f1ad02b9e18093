// Throughput of our device against wireguard-go, beside wireguard-go against
// wireguard-go, over the same kind of namespace link in one run: iperf3 both
// ways, the ratio, CPU seconds per gigabyte, handshake time and the memory a
// tunnel takes. Root only.
//   awg_throughput [seconds per run]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "awg/device.hpp"
#include "base/format.hpp"
#include "support/netlab.hpp"
#include "support/support.hpp"
#include "wglab.hpp"

using namespace wglab;

namespace {

double cpuSelf() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of a process and its threads (utime + stime from /proc).
double cpuOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string x;
  long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> x; ++i) {
    if (i == 14) ut = std::stoll(x);
    if (i == 15) st = std::stoll(x);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The wireguard-go process under "ip netns exec": its child.
int childPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int c = 0;
  f >> c;
  return c ? c : pid;
}

// iperf3 from the lab to 10.99.0.1 in the peer namespace; Mbit/s received.
double iperf(const NetLab& lab, int secs, bool reverse) {
  lab.ExecPeer("iperf3 -s -1 -D -B 10.99.0.1 -p 5201 >/dev/null 2>&1");
  std::this_thread::sleep_for(300ms);
  auto r = lab.Exec(base::Sprintf("iperf3 -c 10.99.0.1 -p 5201 -t %d %s -J", secs, reverse ? "-R" : ""));
  auto p = r.out.rfind("\"sum_received\"");
  if (p == std::string::npos) {
    std::fprintf(stderr, "iperf3: %s\n", r.out.c_str());
    return 0;
  }
  auto b = r.out.find("\"bits_per_second\":", p);
  return std::stod(r.out.substr(b + 18)) / 1e6;
}

void wgSet(const NetLab& lab, WgGo& wg, bool inPeer, const awg::Key& priv, const awg::Key& peerPub,
           const std::string& addr, const std::string& endpoint, const std::string& dir) {
  std::string key = dir + "/" + wg.name + ".key";
  std::ofstream(key) << B64(priv) << "\n";
  std::string cmd = "wg set " + wg.name + " private-key " + key + (inPeer ? " listen-port 51820" : "") + " peer " +
                    B64(peerPub) + " allowed-ips 10.99.0.0/24" + (endpoint.empty() ? "" : " endpoint " + endpoint) +
                    " && ip addr add " + addr + "/24 dev " + wg.name + " && ip link set " + wg.name + " up";
  auto r = inPeer ? lab.ExecPeer(cmd) : lab.Exec(cmd);
  if (r.code != 0) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string why;
  if (!testsupport::NetLabAvailable(&why) || !Have("wireguard-go") || !Have("iperf3")) {
    std::printf("skipped: %s\n", why.empty() ? "wireguard-go or iperf3 missing" : why.c_str());
    return 77;
  }
  testsupport::TempDir tmp;
  awg::Key a = awg::NewPrivateKey(), b = awg::NewPrivateKey();

  // Ours in the lab, wireguard-go in the peer namespace.
  double oursUp, oursDown, oursCPU, wgPeerCPU1, handshakeMs;
  long tunnelKB;
  {
    NetLab lab;
    lab.AddUplink("hw0", 1, 100);
    WgGo peer(lab);
    peer.Start();
    wgSet(lab, peer, true, b, awg::PublicKeyOf(a), "10.99.0.1", "", tmp.str());
    std::unique_ptr<awg::Device> dev;
    long before = rssKB();
    {
      NetLab::Inside in(lab);
      auto tun = awg::CreateTun("awgq0", 1420);
      if (!tun) {
        std::printf("adapter: %s\n", tun.error().message().c_str());
        return 1;
      }
      dev = std::make_unique<awg::Device>(std::move(*tun), awg::Logger{});
      auto cfg = "private_key=" + Hex(a) + "\nreplace_peers=true\npublic_key=" + Hex(awg::PublicKeyOf(b)) +
                 "\nendpoint=" + lab.PeerIPv4(1) + ":51820\npersistent_keepalive_interval=25\n"
                 "replace_allowed_ips=true\nallowed_ip=10.99.0.0/24\n";
      if (!dev->IpcSet(cfg) || !dev->Up()) return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    while (dev->stats().handshakesDone == 0 && std::chrono::steady_clock::now() - t0 < 5s)
      std::this_thread::sleep_for(100us);
    handshakeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    tunnelKB = rssKB() - before;
    lab.Must("ip addr add 10.99.0.2/24 dev awgq0");
    int wgPid = childPid(peer.proc->Pid());
    double c0 = cpuSelf(), w0 = cpuOf(wgPid);
    auto bytes0 = dev->stats().txBytes + dev->stats().rxBytes;
    oursUp = iperf(lab, secs, false);
    oursDown = iperf(lab, secs, true);
    double gb = double(dev->stats().txBytes + dev->stats().rxBytes - bytes0) / 1e9;
    oursCPU = (cpuSelf() - c0) / gb;
    wgPeerCPU1 = (cpuOf(wgPid) - w0) / gb;
    dev->Close();
  }

  // wireguard-go on both ends.
  double wgUp, wgDown, wgCPU;
  {
    NetLab lab;
    lab.AddUplink("hw0", 1, 100);
    WgGo peer(lab), near(lab, true);
    peer.Start();
    near.Start();
    wgSet(lab, peer, true, b, awg::PublicKeyOf(a), "10.99.0.1", "", tmp.str());
    wgSet(lab, near, false, a, awg::PublicKeyOf(b), "10.99.0.2", lab.PeerIPv4(1) + ":51820", tmp.str());
    int nearPid = childPid(near.proc->Pid());
    double w0 = cpuOf(nearPid);
    wgUp = iperf(lab, secs, false);
    wgDown = iperf(lab, secs, true);
    double gb = (wgUp + wgDown) * secs / 8e3;
    wgCPU = (cpuOf(nearPid) - w0) / gb;
  }

  std::printf("ours <-> wireguard-go:        up %.0f Mbit/s, down %.0f Mbit/s\n", oursUp, oursDown);
  std::printf("wireguard-go <-> wireguard-go: up %.0f Mbit/s, down %.0f Mbit/s\n", wgUp, wgDown);
  std::printf("ratio: up %.2f, down %.2f\n", oursUp / wgUp, oursDown / wgDown);
  std::printf("CPU per GB: ours %.2f s (its wireguard-go peer %.2f s), wireguard-go %.2f s\n", oursCPU, wgPeerCPU1,
              wgCPU);
  std::printf("handshake: %.2f ms; memory of one tunnel: %ld KB\n", handshakeMs, tunnelKB);
  return 0;
}
