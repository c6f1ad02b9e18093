#pragma once
// The proxy core runner: writes the client configuration, starts the core as
// a child process in a process group of its own, forwards its log lines to
// the journal, keeps the status for the state view and stops it softly or by
// force. This build has no core inside: it runs an external "xray.exe"
// ("xray" on Linux) found beside the program or in the data folder.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
// per-connection noise that stays out of the journal: seven texts about
// single connections (unless the line says "failed"), and the real core's lines
// about single queries and connections (DNS queries, answers and lookup
// failures, access log lines, dispatching, dialing, failed connections of
// the direct, block and DNS outbounds), which name the sites being reached.
// A line with "[Error]" or "[Warning]" is never noise.
const char* xrayLevel(std::string_view line);
bool xrayNoise(std::string_view line);

// The Russian explanation of a core line that shows one of the common
// failures of the tunnel (the server refuses the REALITY key, refuses the
// connection or does not answer, its name is not found; on the server's side
// an unknown client id), or empty. The real core logs nothing on the client
// for an unknown client id: the server just closes the connection.
std::string xrayExplain(std::string_view line);

// A line without its connection id ("[3590603642] ") and with its other
// per-connection parts (the core's time stamp, addresses, ports, names: every
// word with a digit or an inner dot) replaced by "#": lines with equal keys
// are the same message.
std::string xrayFoldKey(std::string_view line);

// The journal side of the core's output: drops the noise, explains the
// common failures and folds repeats. The first line of a kind (equal
// xrayFoldKey) is journaled, its repeats within the window are counted, and
// when the window has passed (seen at the next line of any kind) or at Flush
// one line "<line> (повторилось ещё N раз за M с)" says how many there were.
// An explanation is journaled once per window. Both readers of a child share
// one; safe to use from several threads.
class XrayLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit XrayLog(journal::Journal* j, std::chrono::seconds window = std::chrono::seconds(60), Clock now = {});
  // One line as the core wrote it (without its line end).
  void Line(std::string_view line);
  // The counts still open, at the end of the core's output.
  void Flush();
  // The last failure explained so far; empty when none was.
  std::string Explained();

 private:
  struct Kind {
    std::string key, text;  // text: as journaled, without the core's stamp
    const char* level;
    bool counted;  // a count line follows the window (not for explanations)
    std::chrono::steady_clock::time_point first, last;
    int repeats = 0;
  };
  struct Out {
    const char* level;
    std::string text;
  };
  void expire(std::chrono::steady_clock::time_point now, bool all, std::vector<Out>& out);
  void fold(std::string key, std::string_view text, const char* level, bool counted,
            std::chrono::steady_clock::time_point now, std::vector<Out>& out);

  journal::Journal* j_;
  std::chrono::seconds window_;
  Clock now_;
  std::mutex mu_;            // guards kinds_
  std::vector<Kind> kinds_;  // open windows, oldest first
  std::string explained_;
};

class Xray {
 public:
  Xray(journal::Journal* j, std::string runDir, std::vector<std::string> searchIn, std::function<void()> onChange = {});
  ~Xray();
  Xray(const Xray&) = delete;
  Xray& operator=(const Xray&) = delete;

  // The first existing core among SearchPaths, or empty. When the program
  // runs elevated (as root), a core is taken only from where no one without
  // those rights can change it: on Windows the program's own folder (the
  // first search folder); on Linux a file that no account but root can
  // write, in folders of which none (nor any above them) another account can
  // write. Start journals a WARN line for each core it passes over.
  std::string Find() const;
  // For each search folder: "<folder>/xray.exe", then "<folder>/bin/xray.exe".
  std::vector<std::string> SearchPaths() const;
  engine::Status Status() const;
  // The last failure of the running core that its log explained (in Russian);
  // empty when none was or no core runs.
  std::string Explained() const;
  base::Result<void> Start(const profile::Server& srv, const clientcfg::XrayOptions& opts);
  // Never fails: a break to the group and the input closed, a kill after the
  // stop limit.
  base::Result<void> Stop();
  // Runs when a child ends (after the state was reset), on the reaper's task.
  void SetOnExit(std::function<void()> f);

  // How long Stop waits after the soft stop before it kills, and after that.
  std::chrono::milliseconds stopLimit{5000};
  std::chrono::milliseconds killLimit{3000};
  // How long repeats of a core line are counted before the count is written.
  std::chrono::seconds logWindow{60};
  // Whether the program runs elevated (IsAdmin); replaceable before the
  // first use.
  std::function<bool()> elevated;

 private:
  struct Child;
  struct Found {
    std::string path, dir;  // the core and its folder
  };
  // The core to run; the cores passed over go to skipped with the reason.
  Found find(std::vector<std::string>* skipped = nullptr) const;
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
