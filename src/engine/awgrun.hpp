#pragma once
// The built-in AmneziaWG tunnel inside the program's process: our own device
// (src/awg) on an adapter named "quarnawg". It hands the device its keys, peer
// and obfuscation values, gives the adapter its address, MTU, routes and DNS
// so that all IPv4 traffic goes into the tunnel, lets the firewall accept the
// tunnel's UDP for the program, keeps the route to the server alive when the
// physical network changes, and takes everything down again on Close.
//
// Every system operation goes through awgOps, so that tests replace them and
// compare the exact commands and their order on every platform. On Linux the
// steps act on the network namespace of the calling thread; the route keeper
// inherits the namespace of the thread that started the tunnel.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "awg/device.hpp"
#include "awg/tun.hpp"
#include "base/error.hpp"
#include "engine/cmd.hpp"
#include "keys/keys.hpp"

namespace engine {

// Name of the firewall rule, and the older name it replaces.
inline constexpr const char* kAWGFirewallRule = "QUARN VPN AmneziaWG";
inline constexpr const char* kAWGFirewallRuleOld = "QUARN_VPN AmneziaWG";

// The tunnel settings, filled by the engine.
struct awgSettings {
  std::string Name;          // adapter name, "quarnawg"
  int MTU = 0;
  std::string PrivateKey;    // client, standard base64
  std::string PublicKey;     // server, standard base64
  std::string PresharedKey;  // standard base64; may be empty
  std::string Host;          // server name or address
  int Port = 0;              // server UDP port
  std::string Address;       // client address, with or without prefix length
  std::vector<std::string> DNS;
  keys::AWGObfuscation Obf;
  int Keepalive = 25;        // seconds
};

// The log callback: a journal level ("DEBUG", "INFO", "WARN", "ERROR") and
// the whole text.
using awgLog = std::function<void(const char* level, const std::string& text)>;

// The device as the tunnel uses it.
class awgDevice {
 public:
  virtual ~awgDevice() = default;
  virtual base::Result<void> IpcSet(std::string_view text) = 0;
  virtual base::Result<void> Up() = 0;
  // Stops the device and removes its adapter; a second call does nothing.
  virtual void Close() = 0;
};

// One step of putting the adapter into service. The plan of steps is pure
// data: on Windows each step is one netsh command (Netsh), on Linux the same
// step is done through rtnetlink and systemd-resolved.
struct awgStep {
  enum class Kind {
    Address,       // ip/mask on the adapter (tried several times)
    MTU,           // value
    Metric,        // the adapter's metric: value
    HostRoute,     // ip/32 through ifIndex and gw, outside the tunnel
    DelHostRoute,  // the same, deleted
    HalfRoute,     // ip/1 through the adapter, metric value
    DNS,           // server ip as number value (1: the first, replacing the list)
  };
  Kind kind = Kind::Address;
  std::string adapter;
  std::string ip;
  std::string mask;                 // Address: dotted mask
  int ifIndex = 0;                  // HostRoute, DelHostRoute
  std::string gw;                   // HostRoute, DelHostRoute
  int value = 0;                    // MTU, metric or DNS position
  std::vector<std::string> servers; // DNS: every server up to this one

  // The netsh arguments of the step.
  std::vector<std::string> Netsh() const;
  // The step in words, like an "ip" command (the Linux log).
  std::string Text() const;
  // The prefix length of mask; -1 when it is no mask.
  int Bits() const;
};

// The plan of configure: address, MTU, metric, the host route to the server
// through the physical gateway, the two half-default routes and the DNS
// servers, in this order.
std::vector<awgStep> awgConfigurePlan(const std::string& adapter, const std::string& address, const std::string& mask,
                                      int mtu, const std::vector<std::string>& dns, const std::string& srvIP, int gwIdx,
                                      const std::string& gwHop);
awgStep awgHostRoute(const std::string& srvIP, int ifIndex, const std::string& gw, bool del = false);

// The system operations of the tunnel.
struct awgOps {
  // netsh with arguments (the firewall rule; every step on Windows).
  std::function<CmdResult(const std::vector<std::string>& args)> netsh;
  // Does one step of a plan: trimmed output and outcome.
  std::function<CmdResult(const awgStep& step)> apply;
  // The step as the log shows it before " → ".
  std::function<std::string(const awgStep& step)> describe;
  std::function<base::Result<std::pair<int, std::string>>(const std::vector<std::string>& skip)> defaultRoute4;
  std::function<base::Result<bool>(std::string_view ip, int ifIndex, std::string_view nextHop)> hostRoute4;
  // IPv4 addresses of a host name (8 s at most).
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> lookup4;
  std::function<base::Result<std::string>()> checkWintun;
  std::function<base::Result<std::unique_ptr<awg::Tun>>(const std::string& name, int mtu)> createTun;
  std::function<base::Result<std::unique_ptr<awgDevice>>(std::unique_ptr<awg::Tun> tun, awg::Logger log)> newDevice;
  std::function<void()> flushDNS;
  std::function<base::Result<std::string>()> exePath;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The route keeper's period.
  std::chrono::milliseconds period{2000};
  // Whether the system has a firewall rule to look after (Windows).
  bool firewall = false;
};

// The real operations of this system (awgrun_<platform>.cpp), made from the
// ones every system shares.
awgOps awgSystemOps();
awgOps awgCommonOps();

// The device of src/awg behind awgDevice.
base::Result<std::unique_ptr<awgDevice>> awgNewDevice(std::unique_ptr<awg::Tun> tun, awg::Logger log);

// One running tunnel.
class awgRun {
 public:
  awgRun(awgOps ops, std::unique_ptr<awgDevice> dev, std::string name, awgLog logf, std::string srvIP, int gwIdx,
         std::string gwHop);
  ~awgRun();
  awgRun(const awgRun&) = delete;
  awgRun& operator=(const awgRun&) = delete;

  // Stops the route keeper, deletes the host route, closes the device (which
  // removes the adapter and its routes) and flushes the DNS cache. Always
  // succeeds; a second call does nothing.
  base::Result<void> Close();

  // Runs the plan of configure; the first failure is returned.
  base::Result<void> configure(const std::string& address, const std::string& mask, int mtu,
                               const std::vector<std::string>& dns);
  // Starts the route keeper.
  void startKeeper();
  // One look of the route keeper (every period until Close).
  void routeTick();

  // The host route as recorded.
  std::pair<int, std::string> gateway() const;

 private:
  void keepRoute(std::stop_token stop);
  CmdResult run(const awgStep& step);

  awgOps ops_;
  std::unique_ptr<awgDevice> dev_;
  std::string name_;
  awgLog logf_;
  std::string srvIP_;
  mutable std::mutex mu_;  // guards the members below
  int gwIdx_ = 0;
  std::string gwHop_;
  bool stopped_ = false;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread keeper_;  // stopping it closes "done"
};

// Starts the tunnel; every failure undoes what was made.
base::Result<std::unique_ptr<awgRun>> startAWGEmbedded(awgLog logf, const awgSettings& s,
                                                       const awgOps& ops = awgSystemOps());

// wintun.dll beside the program (Windows); on Linux the TUN device node.
base::Result<std::string> checkWintun();
// The path of wintun.dll for an executable: its folder and the file name.
std::string wintunPathFor(const std::string& exePath);
// Standard base64 of 32 bytes as 64 lower-case hex digits; word names the key.
base::Result<std::string> b64hex(std::string_view key, std::string_view word);
// The client address as written (without prefix) and its dotted mask.
base::Result<std::pair<std::string, std::string>> cidrMask(std::string_view address);
// The server's IPv4 address: a literal as it is, a name through lookup.
base::Result<std::string> resolve4(const std::string& host,
                                   const std::function<base::Result<std::vector<std::string>>(const std::string&)>& lookup);
// "ip:port", an IPv6 address in brackets.
std::string awgEndpoint(const std::string& ip, int port);
// The device's configuration text, one "key=value" line each.
std::string awgIpcText(const std::string& privHex, const std::string& pubHex, const std::string& pskHex,
                       const std::string& endpoint, const awgSettings& s);
// Lets the firewall accept the tunnel's incoming UDP for the program: a
// message when a rule was added, nothing when it was in place.
base::Result<std::string> ensureFirewallApp(const awgOps& ops);

}  // namespace engine
