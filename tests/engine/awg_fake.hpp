/*
 * System is the shared record behind every fake. Ops() returns an engine::awgOps whose callbacks
 * capture the System by pointer, so the System must outlive those ops and everything they create.
 * createTun counts each Tun in tunsOpen and Tun::Close counts it down. newDevice hands the Tun to
 * a Device, whose Close destroys it, so tunsOpen returns to zero once all are closed. failIf sees
 * the same text that is recorded, which lets a test fail any one recorded step. Settings and Log
 * supply the input and the log sink for the code under test.
 */
#pragma once
// Stand-ins for every system operation of the built-in AmneziaWG tunnel: they
// record what was asked, in order, as text ("netsh …", "tun quarnawg 1280",
// "ipc", "up", "device close", "flush", "sleep 300ms"), and fail on request.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"

namespace awgfake {

using Strings = std::vector<std::string>;

// Tun and Device keep a System* and call into it from member functions defined after System is
// complete.
struct System;

// Read always returns -1, Write always fails and the index is fixed at 42. Destruction goes
// through Close, so a Tun dropped without closing still lowers tunsOpen.
class Tun final : public awg::Tun {
 public:
  Tun(System* sys, std::string name) : sys_(sys), name_(std::move(name)) {}
  ~Tun() override { Close(); }
  const std::string& Name() const override { return name_; }
  int IfIndex() const override { return 42; }
  int Read(uint8_t*, size_t) override { return -1; }
  bool Write(const uint8_t*, size_t) override { return false; }
  void Close() override;

 private:
  System* sys_;
  std::string name_;
  // Makes Close count down only once, though both an explicit Close and the destructor call it.
  bool closed_ = false;
};

// Owns the Tun it is given. Closing the device destroys the Tun, so one Device::Close shows in
// both calls and tunsOpen.
class Device final : public engine::awgDevice {
 public:
  Device(System* sys, std::unique_ptr<awg::Tun> tun) : sys_(sys), tun_(std::move(tun)) {}
  base::Result<void> IpcSet(std::string_view text) override;
  base::Result<void> Up() override;
  void Close() override;

 private:
  System* sys_;
  std::unique_ptr<awg::Tun> tun_;
  bool closed_ = false;
};

// mu guards calls and tunsOpen, and also skipAsked, route and hostRoute when the ops read them.
// Tests change the knobs below before or between calls to steer results.
struct System {
  mutable std::mutex mu;
  Strings calls;
  std::string ipcText;
  awg::Logger logger;
  int tunsOpen = 0;
  // Knobs.
  std::function<bool(const std::string& call)> failIf = [](const std::string&) { return false; };
  std::string netshOut = "ОК.";
  std::string failOut = "Элемент не найден.";
  // Returned unchanged by defaultRoute4; setting it to an error makes the route look-up fail.
  base::Result<std::pair<int, std::string>> route = std::pair{7, std::string("192.168.1.1")};
  base::Result<bool> hostRoute = true;
  base::Result<Strings> lookup = Strings{"198.51.100.7"};
  base::Result<std::string> wintun = std::string("C:\\QUARN\\wintun.dll");
  std::string exe = "C:\\Program Files\\QUARN VPN\\quarn-vpn.exe";
  bool firewall = true;
  // Lets a test check which names the code asked defaultRoute4 to skip.
  Strings skipAsked;  // the last skip list of defaultRoute4

  void record(const std::string& c) {
    std::lock_guard lk(mu);
    calls.push_back(c);
  }
  // Returns a copy taken under the lock, so the caller can read it while the ops keep recording.
  Strings Calls() const {
    std::lock_guard lk(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }
  bool fails(const std::string& c) { return failIf(c); }

  // The call is recorded before the failure check, so a failed command still appears in calls. A
  // failure returns failOut as the output together with an error naming the command and exit
  // status 1.
  engine::CmdResult command(const Strings& args) {
    std::string c = "netsh " + base::Join(args, " ");
    record(c);
    if (fails(c)) return {failOut, base::Errorf("%s: exit status 1: %s", c, failOut)};
    return engine::CmdResult(netshOut);
  }

  // Most knobs are read when each callback runs, but firewall is copied now, so changing it later
  // has no effect on ops already built.
  engine::awgOps Ops() {
    engine::awgOps o;
    o.netsh = [this](const Strings& args) { return command(args); };
    // Both go through Netsh(), so the described text of a step equals the text recorded when it is
    // applied.
    o.apply = [this](const engine::awgStep& s) { return command(s.Netsh()); };
    o.describe = [](const engine::awgStep& s) { return "netsh " + base::Join(s.Netsh(), " "); };
    o.defaultRoute4 = [this](const Strings& skip) {
      std::lock_guard lk(mu);
      skipAsked = skip;
      return route;
    };
    o.hostRoute4 = [this](std::string_view, int, std::string_view) {
      std::lock_guard lk(mu);
      return hostRoute;
    };
    o.lookup4 = [this](const std::string&) { return lookup; };
    o.checkWintun = [this] { return wintun; };
    // Recorded before the failure check; tunsOpen rises only for a Tun that is really made.
    o.createTun = [this](const std::string& name, int mtu) -> base::Result<std::unique_ptr<awg::Tun>> {
      std::string c = base::Sprintf("tun %s %d", name, mtu);
      record(c);
      if (fails(c)) return base::Fail("нет драйвера");
      std::lock_guard lk(mu);
      ++tunsOpen;
      return std::unique_ptr<awg::Tun>(new Tun(this, name));
    };
    // Never fails; keeps the logger so a test can call it as the device would.
    o.newDevice = [this](std::unique_ptr<awg::Tun> tun,
                         awg::Logger log) -> base::Result<std::unique_ptr<engine::awgDevice>> {
      logger = std::move(log);
      return std::unique_ptr<engine::awgDevice>(new Device(this, std::move(tun)));
    };
    o.flushDNS = [this] { record("flush"); };
    o.exePath = [this]() -> base::Result<std::string> { return exe; };
    o.sleep = [this](std::chrono::milliseconds d) { record(base::Sprintf("sleep %v", d)); };
    o.period = std::chrono::hours(1);  // the keeper ticks only when a test says so
    o.firewall = firewall;
    return o;
  }
};

// tunsOpen is changed under mu because it is also raised under mu in createTun.
inline void Tun::Close() {
  if (closed_) return;
  closed_ = true;
  std::lock_guard lk(sys_->mu);
  --sys_->tunsOpen;
}

// The text is kept before the failure check, so a test can inspect it even when "ipc" is made to
// fail.
inline base::Result<void> Device::IpcSet(std::string_view text) {
  sys_->record("ipc");
  sys_->ipcText = std::string(text);
  if (sys_->fails("ipc")) return base::Fail("line 2: invalid");
  return {};
}

inline base::Result<void> Device::Up() {
  sys_->record("up");
  if (sys_->fails("up")) return base::Fail("порт занят");
  return {};
}

// A second call records nothing; the first destroys the Tun, whose destructor closes it.
inline void Device::Close() {
  if (closed_) return;
  closed_ = true;
  sys_->record("device close");
  tun_.reset();
}

// A log callback that keeps "LEVEL text" lines.
struct Log {
  std::mutex mu;
  Strings lines;
  // The callback captures this, so the Log must outlive whatever holds it.
  engine::awgLog fn() {
    return [this](const char* level, const std::string& text) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(level) + " " + text);
    };
  }
  Strings Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// The settings of a complete tunnel with the fixture's keys.
inline engine::awgSettings Settings() {
  engine::awgSettings s;
  s.Name = "quarnawg";
  s.MTU = 1380;
  s.PrivateKey = "Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=";
  s.PublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  s.PresharedKey = "cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLXh4eHg=";
  s.Host = "203.0.113.5";
  s.Port = 51820;
  s.Address = "10.8.0.2/32";
  s.DNS = {"1.1.1.1", "8.8.8.8"};
  s.Obf = {.Jc = 5, .Jmin = 50, .Jmax = 1000, .S1 = 42, .S2 = 77, .H1 = 1234567, .H2 = 2345678, .H3 = 3456789, .H4 = 4567890};
  s.Keepalive = 25;
  return s;
}

}  // namespace awgfake
