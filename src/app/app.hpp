#pragma once
// The application object: owns every component for the life of the process,
// serves the control page and runs the background tasks.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/guard_decision.hpp"
#include "app/listener.hpp"
#include "app/nethold.hpp"
#include "app/version.hpp"
#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/tasks.hpp"
#include "engine/awg.hpp"
#include "engine/ipv6.hpp"
#include "engine/xray.hpp"
#include "ipinfo/ipinfo.hpp"
#include "journal/journal.hpp"
#include "prefs/prefs.hpp"
#include "profile/profile.hpp"
#include "wfp/wfp.hpp"
#include "winsys/freezer.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace app {

inline constexpr const char* kVersion = QUARN_VERSION_TEXT;
inline constexpr const char* kProduct = "QUARN VPN";

// "linux/amd64", "windows/amd64", …
const char* OSName();
// Where the Chrome browser lives on this system (the default protected program).
const char* ChromePath();

// The instance file: how a second start reaches this one.
struct Instance {
  std::string URL;
  std::string Version;
};
void jsonFields(base::json::IO& io, Instance& i);
base::Result<void> WriteInstance(const std::string& dataDir, const Instance& inst);
// A missing or unreadable file reads as an empty record.
Instance ReadInstance(const std::string& dataDir);
std::string InstancePath(const std::string& dataDir);
// POSTs "/api/show" or "/api/quit" to the instance at url; true when any
// response arrived within 5 s.
bool SendInstanceRequest(const std::string& url, const std::string& endpoint);

using EventQueue = base::Queue<std::shared_ptr<const std::string>>;

// The waits and limits of connection control.
struct ConnectTiming {
  std::chrono::milliseconds probeWindow{25000};  // how long the probe waits for the server's IP
  std::chrono::milliseconds probeResolve{5000};
  std::chrono::milliseconds probeRequest{8000};
  std::chrono::milliseconds probePause{1000};
  std::chrono::milliseconds probeDNS{8000};
  std::chrono::milliseconds probeTCP{6000};
  std::string probeTCPAddr = "1.1.1.1:443";
  // How long a connection through the proxy core must stay open to count.
  std::chrono::milliseconds probeTCPHold{3000};
  // How long a connection waits for the proxy core to route the internet
  // through its adapter before the program's own checks go on.
  std::chrono::milliseconds tunnelWait{5000};
  int autoAttempts = 8;
  std::chrono::milliseconds autoSettle{20000};
  std::chrono::milliseconds autoRetry{15000};
  std::chrono::milliseconds geoDelay{3000};
  std::chrono::milliseconds geoPeriod{60000};
  std::chrono::milliseconds geoBackoff{30 * 60000};
  std::chrono::milliseconds geoLookup{15000};
};

// The protection guard's periods and limits.
struct GuardTiming {
  std::chrono::milliseconds ipFirst{300};      // first IP check after start
  std::chrono::milliseconds ipPeriodOn{10000};  // IP checks while protection is on
  std::chrono::milliseconds ipPeriodOff{30000};
  std::chrono::milliseconds wakePause{400};     // after a wake-up, before checking
  std::chrono::milliseconds refreshLimit{30000};
  std::chrono::milliseconds tick{300};          // the tunnel watch
  int reevalEvery = 3;                          // ticks between evaluations while frozen
  std::chrono::seconds stable{15};              // approved IP seen that long before unfreezing
  std::chrono::milliseconds confirmLimit{15000};
};

// The control server's limits and the life of the window's one-time code.
struct ServerTiming {
  ListenLimits listen;
  std::chrono::milliseconds windowCode{60000};
};

// What an application is made with besides its data folder: the defaults are
// the program's; tests shorten the waits and point the look-ups at their own
// services. Fixed for the life of the application.
struct AppOptions {
  ConnectTiming connect;
  GuardTiming guard;
  ServerTiming server;
  ipinfo::ServiceTable services = ipinfo::DefaultServices();
};

// How a request left the computer, by its local address ("ip:port") and the
// visible IP: through one of the tunnels, through a stored server, or directly.
std::string WayOut(const std::string& local, const std::string& ip, const std::vector<profile::Server>& servers);

// The provisioning job and its cancel function (jobs.cpp).
struct JobState;

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(const std::string& dataDir, AppOptions opts = {});
  // Shutdown, if it has not run yet.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the listener on 127.0.0.1 and serves in the background; gives the
  // page address, which carries the access token.
  base::Result<std::string> Listen(int port);
  // The address for a new window: it carries a one-time code instead of the
  // token, which the page trades for the token once (within the options'
  // server.windowCode), so that the browser's command line, visible to
  // every account of the computer, holds nothing that stays valid.
  std::string WindowURL();
  void RequestQuit() {
    Quit.Close();
    wakeIP();
  }
  // Ends everything the application runs and undoes what it changed in the
  // system: the provisioning job, requests and background tasks are
  // cancelled and waited for, frozen programs resumed, the tunnels stopped,
  // DNS, filters and IPv6 restored, the journal closed. Runs once; a second
  // call (the destructor's) returns when the first has finished.
  void Shutdown();

  // Hooks installed by the entry; unset hooks are skipped.
  void SetShowUI(std::function<void()> f);
  void SetNotify(std::function<void(const std::string&, const std::string&, bool)> f);
  void SetShieldHook(std::function<void(const std::string&, const std::string&)> f);
  void ShowUI();
  void Notify(const std::string& title, const std::string& text, bool warn);
  void SetShield(const std::string& colour, const std::string& tip);

  // The state view as JSON.
  base::json::J state();
  void pushState();
  void broadcast(const std::string& kind, const base::json::J& payload);

  const std::string& token() const { return token_; }
  const std::string& host() const { return host_; }
  size_t subscriberCount();

  std::string DataDir;
  std::vector<std::string> Args;  // the program's own arguments, for the administrator restart
  std::unique_ptr<journal::Journal> J;
  std::unique_ptr<prefs::Store> Prefs;
  std::unique_ptr<profile::Store> Store;
  std::unique_ptr<ipinfo::Checker> IPC;
  std::unique_ptr<engine::IPv6Guard> IPv6;
  std::unique_ptr<engine::Xray> Xray;
  std::unique_ptr<engine::AWG> AWG;
  std::unique_ptr<winsys::Freezer> Freezer;
  std::unique_ptr<wfp::Filters> WFP;
  base::Signal Quit;

 private:
  App() = default;
  friend class Server;
  AppOptions opts_;
  void forwardJournal(std::shared_ptr<journal::EntryQueue> q);
  // Once at start: undoes what an earlier run or version left of hidden IPv6,
  // then connects automatically.
  void recover();
  std::thread recovery_;

  // Connection control (connect.cpp).
  void buildConnectRoutes();
  base::Result<void> connect(const std::string& id, std::string protocol, int mtu);
  base::Result<void> disconnect();
  base::Result<void> connectAuto();
  void autoConnect();
  void probe(const std::string& host);
  void serverGeoLoop();
  bool anyEngineRunning() const;
  // The AmneziaWG engine as connection control sees it.
  bool awgRunning() const;
  engine::Status awgStatus() const;
  base::Result<void> awgStart(int mtu, const profile::Server& srv);
  base::Result<void> awgStop();
  void wakeIP();
  // Waits until the proxy core routes the internet through its adapter.
  void waitCoreRoutes(std::chrono::steady_clock::time_point t0);
  // The program's own checks wait while a connection is being made.
  NetHold netHold_;
  // Connection requests (connect, disconnect, the button, the automatic
  // connection) run one at a time: connect, disconnect and connectAuto are
  // called only inside a ConnRequest. A connection request that finds another
  // one running is refused ("подключение уже идёт") and changes nothing; a
  // disconnection waits for the request that runs, then disconnects.
  enum class ConnOp { None, Connect, Disconnect };
  class ConnRequest {
   public:
    // wait: until the running request ends; otherwise false when one runs.
    ConnRequest(App& a, ConnOp op, bool wait);
    ~ConnRequest();
    ConnRequest(const ConnRequest&) = delete;
    ConnRequest& operator=(const ConnRequest&) = delete;
    explicit operator bool() const { return lk_.owns_lock(); }
    // The refusal, by what runs.
    base::Result<void> Busy() const;

   private:
    App& a_;
    std::unique_lock<std::mutex> lk_;
    ConnOp busy_ = ConnOp::None;
  };
  std::mutex connMu_;
  std::atomic<ConnOp> connOp_{ConnOp::None};

  // The protection guard (guard.cpp).
  void buildGuardRoutes();
  // Evaluates the guard on a snapshot of its inputs, stores the outcome and
  // carries it out; gives whether the confirming check before unfreezing is
  // due. recompute takes effectsMu_ (guardMu_ not held); recomputeHeld runs
  // with effectsMu_ held. The lock order is written at the top of guard.cpp.
  bool recompute();
  bool recomputeHeld();
  void applyVerdict(const GuardVerdict& v);  // effectsMu_ held, guardMu_ not
  void refreshIP(bool force);
  void ipMonitor();
  void tunnelWatch();
  void tryUnfreeze();
  void beepSoon();
  base::json::J guardView();
  // Filter synchronisation (filters.cpp).
  void syncFilters();  // takes effectsMu_ (guardMu_ not held)
  base::json::J filtersView();
  // Runs f on a task of the application's group, joined when the
  // application goes; refused (f not run) once it is going.
  void spawn(std::function<void()> f);
  // The diagnostics report (report.cpp).
  void report();

  std::atomic<bool> autoCancel_{false};
  std::mutex effectsMu_;  // the guard's effects, in the order of its decisions
  std::mutex guardMu_;
  bool vpnWanted_ = false;
  std::string tunnelFail_;
  std::string suspect_;
  base::Queue<int> ipWake_{1};
  GuardState prot_;
  base::Time stableSince_;
  bool ipRunning_ = false;
  bool down_ = false;  // Shutdown has begun: nothing is frozen or filtered any more
  std::thread ipMonitor_, tunnelWatch_;
  std::mutex filtMu_;
  std::string filtErr_;
  std::vector<std::string> filtMissing_;
  std::thread geoLoop_;
  // Cancelled when the application goes: ends requests still under way.
  base::Context stopCtx_ = base::Context::Background();
  base::CancelFunc stopCancel_;
  // The application's short tasks (the provisioning job, probes, delayed
  // requests, spawn): their context derives from stopCtx_, and Shutdown
  // waits for every one.
  std::unique_ptr<base::TaskGroup> tasks_;
  std::mutex shutdownMu_;
  bool shutDown_ = false;
  // The proxy core's runner reports from its reaper thread through
  // fromCore, which does nothing once Shutdown has finished.
  void fromCore(const std::function<void()>& f);
  std::shared_mutex coreCbMu_;
  bool coreCbOff_ = false;
  bool running_ = false;  // New has finished: there is something to undo
  std::string setupLog();

  // Control server pieces (server.cpp).
  void buildRoutes();
  void buildServerRoutes();
  base::json::J serverViews();

  // Provisioning jobs, server checks and device addition (jobs.cpp).
  void buildProvisionRoutes();
  base::json::J jobView();    // null until the first job
  base::json::J setupPlan();  // {"domain": [...], "plain": [...]}
  void cancelJob();
  // Host and start time of the current or last job; empty and zero without one.
  std::pair<std::string, base::Time> jobHostAndStart();
  std::mutex jobMu_;
  std::shared_ptr<JobState> job_;
  bool tokenOK(const httplib::Request& req) const;
  bool tokenOK(const std::string& method, const std::string& hostHeader, const std::string& t,
               const std::string& xToken) const;
  // What the listener does with a request, from its head alone.
  Admit admit(const RequestHead& h) const;
  // Voids a window code; true when it was valid.
  bool takeCode(const std::string& code);
  void serveEvents(const httplib::Request& req, httplib::Response& res);

  std::string token_;
  std::string host_;
  std::mutex codeMu_;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> codes_;  // window codes and their ends

  std::mutex hookMu_;
  std::function<void()> showUI_;
  std::function<void(const std::string&, const std::string&, bool)> notify_;
  std::function<void(const std::string&, const std::string&)> shield_;

  std::mutex hubMu_;
  std::set<std::shared_ptr<EventQueue>> subs_;

  std::mutex iconMu_;
  std::map<std::string, std::string> icons_;

  struct Route {
    std::string method;
    std::string path;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
  };
  std::vector<Route> routes_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Listener> listener_;
  base::Signal stopping_;
  std::thread forwarder_;
};

// The request record that names a server (and, for some endpoints, more).
struct idReq {
  std::string ID;
  std::string Protocol;
  int MTU = 0;
  bool Pin = false;
  std::string Preferred;
  bool Auto = false;
};
void jsonFields(base::json::IO& io, idReq& r);

// The file name base of a server's exports: its host with ":" made "_".
std::string exportBase(const std::string& host);

// The reply helpers of the control server.
void writeJSON(httplib::Response& res, const base::json::J& v, int status = 200);
void reply(httplib::Response& res, const base::Result<void>& r);
// Decodes the body into target; on failure answers 400 and gives false.
template <class T>
bool readJSON(const httplib::Request& req, httplib::Response& res, T& target);
bool readJSONValue(const httplib::Request& req, httplib::Response& res, base::json::J& out);

template <class T>
bool readJSON(const httplib::Request& req, httplib::Response& res, T& target) {
  base::json::J j;
  if (!readJSONValue(req, res, j)) return false;
  if (auto r = base::json::Decode(j, target); !r) {
    writeJSON(res, base::json::J{{"error", "неверный запрос: " + r.error().msg}}, 400);
    return false;
  }
  return true;
}

// Termination signals for the life of the object: blocks SIGINT and SIGTERM
// and calls onSignal from a thread of its own when one arrives (Windows: the
// console's control events, from the thread the system calls the handler
// on). Make it before any other thread exists; the destructor stops the
// watch and waits for its thread.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the process's limit of open descriptors to its hard limit (Linux;
// Windows has no such limit for sockets and files).
void RaiseDescriptorLimit();

}  // namespace app
