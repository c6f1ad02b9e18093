#pragma once
// Inside the provisioning runner: the run state, the step table and the
// command functions every step talks to the server through.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/partial.hpp"
#include "provision/provision.hpp"

namespace provision {

// What a step gives back: its output and, when it did not simply succeed, an
// error (a kWarn error is success with a remark).
using StepResult = base::Partial<std::string>;

// The output of a script run with sh.
struct ShOut {
  std::string out;
  std::string err;
  int code = 0;
};

struct state;

struct step {
  std::string id;
  std::string title;
  std::string proto;  // "vless", "awg" or empty
  std::function<bool(const state&)> enabled;  // empty: always
  std::function<StepResult(const base::Context&, state&)> run;
  std::chrono::nanoseconds timeout{0};        // 0: 5 minutes
};

struct state {
  Options opt;
  DialFunc dial;
  journal::Journal* j = nullptr;
  std::unique_ptr<Transport> t;
  bool root = false;
  std::string osName, osVer, arch, virt, iface;
  int awgPort = 0;
  profile::Server srv;
  std::map<std::string, std::string> skipped;
  std::string portWarn;
  // How long a reconnection waits before dialling again.
  std::chrono::nanoseconds reconnectWait = std::chrono::seconds(2);

  // Command functions.
  base::Result<Result> run(const base::Context& ctx, std::string_view command, std::string_view input,
                           Result* partial = nullptr);
  base::Result<ShOut> sh(const base::Context& ctx, std::string_view script, ShOut* partial = nullptr);
  // stdout, or the error with the explained output; out receives stdout even on failure.
  base::Result<std::string> must(const base::Context& ctx, std::string_view what, std::string_view script,
                                 std::string* out = nullptr);
  void log(const char* level, const std::string& text);
  void closeTransport();
};

// The whole table in run order.
std::vector<step> allSteps();

// Run with a given table (the tests use short time limits).
base::Result<profile::Server> runSteps(const base::Context& ctx, DialFunc dial, journal::Journal* j,
                                       EventFunc onEvent, Options opt, std::vector<step> steps,
                                       std::chrono::nanoseconds reconnectWait = std::chrono::seconds(2));

bool domainOn(const state& s);
bool vlessOn(const state& s);
bool awgOn(const state& s);

// The steps.
StepResult stepConnect(const base::Context& ctx, state& s);
StepResult stepSystem(const base::Context& ctx, state& s);
StepResult stepPackages(const base::Context& ctx, state& s);
StepResult stepNetwork(const base::Context& ctx, state& s);
StepResult stepPorts(const base::Context& ctx, state& s);
StepResult stepDomain(const base::Context& ctx, state& s);
StepResult stepWeb(const base::Context& ctx, state& s);
StepResult stepSNI(const base::Context& ctx, state& s);
StepResult checkSNI(const base::Context& ctx, state& s);
StepResult stepXrayInstall(const base::Context& ctx, state& s);
StepResult stepXrayConfig(const base::Context& ctx, state& s);
StepResult stepAWGInstall(const base::Context& ctx, state& s);
StepResult stepAWGConfig(const base::Context& ctx, state& s);
StepResult stepFirewall(const base::Context& ctx, state& s);
StepResult stepSelfTest(const base::Context& ctx, state& s);
StepResult stepClientCheck(const base::Context& ctx, state& s);

// Gives up a protocol ("vless" or "awg") for the rest of the run.
void giveUp(state& s, const std::string& proto, const std::string& reason);

// Text helpers.
std::string trim(std::string_view s);
// The last n bytes of s with "…" in front when longer.
std::string tail(std::string_view s, size_t n);
std::string tailLines(std::string_view s, size_t n);
bool isNumber(std::string_view s, long long* v);

// The scripts sent to the server, files of scripts/ built into the program.
// In a script "@NAME@" stands for a value of the run; a line that is only
// "@NAME@" takes a block of lines that brings its own line ends. Lines
// between "#@if NAME" and "#@end" stay only when NAME is among the sections;
// the marker lines never reach the server. A missing script, value or section
// is a mistake in the program and throws std::logic_error.
using ScriptVars = std::map<std::string, std::string>;
std::string_view scriptText(std::string_view name);
std::string renderScript(std::string_view name, std::string_view text, const ScriptVars& vars,
                         const std::set<std::string>& sections = {});
std::string script(std::string_view name, const ScriptVars& vars = {}, const std::set<std::string>& sections = {});

// One command directly over a transport (device operations).
base::Result<std::string> runCmd(const base::Context& ctx, Transport& t, const std::string& what,
                                 std::string_view command, std::string_view input);

}  // namespace provision
