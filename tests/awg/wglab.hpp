#pragma once
// wireguard-go from Debian as a peer in a lab's namespace, for the tests and
// the benchmark of our device.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "awg/crypto.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "support/netlab.hpp"

namespace wglab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetLab;

inline std::string Hex(const awg::Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
inline std::string B64(const awg::Key& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

inline bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// wireguard-go in the lab's peer namespace (on the far end of uplink 1) or in
// the lab's own.
struct WgGo {
  const NetLab& lab;
  std::string name;
  bool inLab = false;  // in the lab's own namespace instead of the peer's
  std::unique_ptr<base::Process> proc;

  explicit WgGo(const NetLab& l, bool inLab = false)
      : lab(l), name((inLab ? "wgl" : "wgq") + std::to_string(getpid() % 1000000)), inLab(inLab) {}
  ~WgGo() { Stop(); }
  bool Start() {
    auto env = std::vector<std::string>{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error",
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto p = base::Process::Start(
        {.argv = {"ip", "netns", "exec", inLab ? lab.Name() : lab.Peer(), "wireguard-go", "-f", name}, .env = env});
    if (!p) return false;
    proc = std::move(*p);
    for (int i = 0; i < 100; ++i) {
      if (fs::exists("/var/run/wireguard/" + name + ".sock")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    if (!proc) return;
    proc->Interrupt();
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!proc->TryWait() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!proc->TryWait()) proc->Kill();
    (void)proc->Wait();
    proc.reset();
    std::error_code ec;
    fs::remove("/var/run/wireguard/" + name + ".sock", ec);
  }
};

}  // namespace wglab
