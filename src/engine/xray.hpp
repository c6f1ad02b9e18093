#pragma once
// The proxy core runner: writes the client configuration, starts the core as
// a child process in a process group of its own, forwards its log lines to
// the journal, keeps the status for the state view and stops it softly or by
// force. This build has no core inside: it runs an external "xray.exe"
// ("xray" on Linux) found beside the program or in the data folder.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timeutil.hpp"
#include "clientcfg/clientcfg.hpp"
#include "journal/journal.hpp"
#include "profile/profile.hpp"

namespace engine {

// The state of an engine, shown by the state view (the AmneziaWG runner
// fills the same record).
struct Status {
  bool Running = false;
  std::string ServerID;
  std::string Server;    // name, a blank and the host in parentheses
  std::string Protocol;  // "VLESS + REALITY", "AmneziaWG"
  int PID = 0;
  base::Time Since;      // zero when not running
  std::string Binary;    // what runs the tunnel
  std::string LastExit;  // "15:04:05 завершён" or "15:04:05 завершён: <error>"
};
void jsonFields(base::json::IO& io, Status& s);

// The core's executable name on this system: "xray.exe" or "xray".
const char* xrayExeName();

// The level of a core log line (DEBUG, INFO, WARN, ERROR) and whether it is
// per-connection noise that stays out of the journal.
const char* xrayLevel(std::string_view line);
bool xrayNoise(std::string_view line);

class Xray {
 public:
  Xray(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, std::function<void()> onChange = {});
  ~Xray();
  Xray(const Xray&) = delete;
  Xray& operator=(const Xray&) = delete;

  // The first existing core among SearchPaths, or empty.
  std::string Find() const;
  // For each search folder: "<folder>/xray.exe", then "<folder>/bin/xray.exe".
  std::vector<std::string> SearchPaths() const;
  engine::Status Status() const;
  base::Result<void> Start(const profile::Server& srv, const clientcfg::XrayOptions& opts);
  // Never fails: a break to the group and the input closed, a kill after the
  // stop limit.
  base::Result<void> Stop();
  // Runs when a child ends (after the state was reset), on the reaper's task.
  void SetOnExit(std::function<void()> f);

  // How long Stop waits after the soft stop before it kills, and after that.
  std::chrono::milliseconds stopLimit{5000};
  std::chrono::milliseconds killLimit{3000};

 private:
  struct Child;
  struct Found {
    std::string path, dir;  // the core and its folder
  };
  Found find() const;
  void readLog(Child* c, bool err);
  void reap(Child* c);

  journal::Journal* j_;
  std::string runDir_;
  std::vector<std::string> searchIn_;
  std::function<void()> onChange_;
  mutable std::mutex mu_;  // guards the members below
  std::function<void()> onExit_;
  std::shared_ptr<Child> child_;  // the running child, or none
  engine::Status st_;
  std::vector<std::shared_ptr<Child>> reaped_;  // children whose tasks must be joined
  bool closing_ = false;                        // the destructor runs: no more callbacks
};

// The hidden mode "engine-xray -c <file>": this build has no core inside, so
// it writes "[Error] в этой сборке Xray-core не встроен" and gives 2.
int RunXrayEngine(const std::string& configPath);

}  // namespace engine
