#pragma once
// The AmneziaWG engine: one per application. The built-in mode runs our own
// tunnel inside the process (awgrun.hpp); the service mode, a build option,
// hands a configuration file to the official AmneziaWG client for Windows,
// which runs the tunnel as a Windows service, and watches that service.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/awgrun.hpp"
#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "engine/xray.hpp"
#include "journal/journal.hpp"
#include "profile/profile.hpp"

namespace engine {

// The name of the built-in implementation.
inline constexpr const char* kAWGImplementation = "quarn-awg 1.0";
// The configuration file of the service mode, in the run folder.
inline constexpr const char* kAWGConfigName = "quarnawg.conf";
// Where the official client can be downloaded.
inline constexpr const char* kAWGDownload = "https://github.com/amnezia-vpn/amneziawg-windows-client/releases";

enum class AWGMode { Embedded, Service };
// The mode this build was made with (the QUARN_AWG_SERVICE option).
AWGMode DefaultAWGMode();

// The system calls of the service mode, replaceable by tests.
struct AWGServiceOps {
  std::function<CmdResult(const std::string& program, const std::vector<std::string>& args)> runCmd;
  std::function<ServiceState()> serviceState;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The path exists and is not a folder.
  std::function<bool(const std::string& path)> isFile;
  // An environment variable; empty when unset.
  std::function<std::string(const std::string& name)> getenv;
};
AWGServiceOps SystemAWGServiceOps();

class AWG {
 public:
  AWG(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn);
  AWG(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, AWGMode mode, AWGServiceOps svcOps,
      awgOps tunOps);
  // Closes a running built-in tunnel.
  ~AWG();
  AWG(const AWG&) = delete;
  AWG& operator=(const AWG&) = delete;

  // Built-in: "встроенный AmneziaWG <implementation>"; service mode: the
  // first amneziawg.exe found, or empty.
  std::string Find() const;
  engine::Status Status() const;
  // mtu: 0 keeps the profile's.
  base::Result<void> Start(int mtu, const profile::Server& srv);
  base::Result<void> Stop();

  AWGMode Mode() const { return mode_; }

 private:
  base::Result<void> startEmbedded(int mtu, const profile::Server& srv);  // mu_ held
  base::Result<void> startService(int mtu, const profile::Server& srv);   // mu_ held
  base::Result<void> stopService();                                        // mu_ held
  std::string findExe() const;
  void log(const char* level, const std::string& text) const;

  journal::Journal* j_;
  std::string runDir_;
  std::vector<std::string> searchIn_;
  AWGMode mode_;
  AWGServiceOps sys_;
  awgOps tunOps_;
  mutable std::mutex mu_;  // guards the members below
  mutable engine::Status st_;
  mutable std::string svc_;
  std::string cfgPath_;
  std::unique_ptr<awgRun> run_;
};

}  // namespace engine
