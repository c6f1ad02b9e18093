#pragma once
// Server provisioning: turns a freshly rented Linux server, reachable over SSH
// with a root (or sudo) password, into the user's VPN server. Run executes a
// fixed table of steps over a Transport, reports each one as an Event, keeps a
// readable account in the journal and returns the server profile.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "journal/journal.hpp"
#include "profile/profile.hpp"

namespace provision {

// The reachability test run from this computer at the end of a set-up.
using ClientCheckFunc = std::function<base::Result<std::string>(const base::Context&, const profile::Server&)>;

struct Options {
  std::string Host;
  int Port = 0;              // SSH port; 22 when 0
  std::string User;          // "root" when empty
  std::string Password;
  std::string NewPassword;   // set when the hoster forces a change; may be empty
  std::string Name;          // profile name; the host when empty
  bool VLESS = false;
  bool AWG = false;
  int VLESSPort = 0;         // 443 when 0
  std::string SNI;           // camouflage site; see defaults
  std::string Domain;        // the user's own domain, may be empty
  bool AcceptLE = false;
  std::string LEEmail;
  std::string XrayVersion;   // empty installs the current release
  int AWGPort = 0;           // 0 picks a random free one
  ClientCheckFunc ClientCheck;
  bool sniAuto = false;
  bool vlessPortAuto = false;
};

// Fills the gaps of the options.
void defaults(Options& o);

// Step states.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kOK = "ok";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSkipped = "skipped";

struct Event {
  int Index = 0;
  int Total = 0;
  std::string ID;
  std::string Title;
  std::string Status;
  std::string Detail;
  std::chrono::nanoseconds Duration{0};
};
void jsonFields(base::json::IO& io, Event& e);

// Outcome of one remote command.
struct Result {
  std::string Stdout;
  std::string Stderr;
  int Code = 0;
};

// A connection to the server.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<void> Close() = 0;
  virtual std::string HostKey() const = 0;
  // On error, partial (when given) receives whatever output had arrived.
  virtual base::Result<Result> Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                   Result* partial = nullptr) = 0;
};

// Optional part of a transport: changes a password the server declared expired.
class PasswordChanger {
 public:
  virtual ~PasswordChanger() = default;
  virtual base::Result<std::string> ChangeExpiredPassword(const base::Context& ctx, std::string* answer) = 0;
};

// Optional part of a transport: the login itself changed the password.
class PasswordReporter {
 public:
  virtual ~PasswordReporter() = default;
  virtual bool PasswordChanged() const = 0;
};

using DialFunc = std::function<base::Result<std::unique_ptr<Transport>>(const base::Context&)>;

// Error kinds.
inline constexpr const char* kStepError = "provision.StepError";
inline constexpr const char* kWarn = "provision.warn";
inline constexpr const char* kConnErr = "provision.connErr";
inline constexpr const char* kErrNeedNewPassword = "provision.ErrNeedNewPassword";

// Detail of a kStepError.
struct StepError {
  int Index = 0;
  std::string ID;
  std::string Title;
};
base::Error MakeStepError(int index, const std::string& id, const std::string& title, const base::Error& err);

// "хостер требует сменить пароль при первом входе — …"
base::Error ErrNeedNewPassword();
// Success with a remark.
base::Error Warn(std::string msg);
// A transport failure in the middle of a step.
base::Error ConnErr(const base::Error& err);

// The steps that these options would run, all "pending".
std::vector<Event> Plan(Options o);

using EventFunc = std::function<void(const Event&)>;

// Runs the whole set-up. j and onEvent may be null.
base::Result<profile::Server> Run(const base::Context& ctx, DialFunc dial, journal::Journal* j, EventFunc onEvent,
                                  Options opt);

// ---- helpers shared by the steps and their callers ----

// KEY=value lines of a script's output.
std::map<std::string, std::string> kv(std::string_view text);
// Shell lines that create a file with the exact bytes and mode.
std::string writeFile(std::string_view path, std::string_view mode, std::string_view data);
// Summary of a failed command's output with a hint for the user.
std::string explain(std::string_view stderrText, std::string_view stdoutText);
base::Error connectHint(const base::Error& err, int port);
bool passwordExpired(std::string_view text);
std::string sessionProblem(std::string_view text);
std::string lastLine(std::string_view text);
std::string protoList(const Options& o);
// A text as one shell word in single quotes.
std::string shellQuote(std::string_view s);

// ---- camouflage sites, proxy and AmneziaWG servers ----

extern const std::vector<std::string> camouflageSites;
// Where the proxy core's installer comes from.
extern const char* const kXrayInstallURL;
extern const char* const kXrayReleaseHost;

std::string xrayServerConfig(int port, const std::string& clientID, const std::string& privateKey,
                             const std::string& shortID, const std::string& serverName, const std::string& dest);
std::string awgServerConfig(const std::string& serverPrivate, const std::string& clientPublic,
                            const std::string& preshared, int port, const std::string& iface,
                            const keys::AWGObfuscation& obf);

// ---- own domain ----

base::Result<void> ValidateDomain(std::string_view name);
std::string nginxConfig(const std::string& domain, bool tls);
std::string certbotHint(std::string_view stderrText);

// ---- checks and devices ----

base::Result<std::string> TCPCheck(const base::Context& ctx, const profile::Server& s);
base::Result<profile::Server> AddDevice(const base::Context& ctx, DialFunc dial, const std::string& name,
                                        journal::Journal* j, const profile::Server& s);
std::string deviceTag(std::string_view name);
base::Result<std::string> nextAWGAddress(std::string_view conf);
base::Result<std::string> addXrayClient(std::string_view conf, int port, const std::string& id,
                                        const std::string& flow, const std::string& email);

}  // namespace provision
