// The shell text sent to the server passes shellcheck at severity warning:
// the script files as they stand, and every script and command the steps and
// the device addition really send, for a spread of options.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "provision/fake_transport.hpp"
#include "provision/state.hpp"

using namespace provision;

namespace {

bool has(const std::string& s, const char* x) { return s.find(x) != std::string::npos; }

// shellcheck's findings for one text, empty when it has none.
std::string shellcheck(const std::string& text, const std::string& dialect) {
  base::ProcessOptions o;
  o.argv = {"shellcheck", "-S", "warning", "-f", "gcc"};
  if (!dialect.empty()) o.argv.insert(o.argv.end(), {"-s", dialect});
  o.argv.push_back("-");
  auto r = base::Run(base::Context::Background(), o, text);
  if (!r) return "shellcheck did not run: " + r.error().msg;
  if (r->status.Success() && r->out.empty() && r->err.empty()) return "";
  return base::Sprintf("exit %d\n%s%s", r->status.code, r->out, r->err);
}

class Shellcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("shellcheck")) FAIL() << "shellcheck is not installed (scripts/setup.sh installs it)";
  }
};

TEST_F(Shellcheck, ScriptFiles) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(QUARN_PROVISION_SCRIPTS)) {
    std::string name = e.path().filename().string();
    auto text = base::ReadFile(e.path().string());
    ASSERT_TRUE(text) << name;
    // The built-in copy is the file itself.
    EXPECT_EQ(scriptText(name), *text) << name;
    // Scripts without a first line naming their shell are run by bash.
    EXPECT_EQ(shellcheck(*text, text->starts_with("#!") ? "" : "bash"), "") << name;
    n++;
  }
  EXPECT_GE(n, 10u);
}

// Every script and command of the steps for the given options.
std::vector<provtest::Call> sent(Options o, bool root) {
  auto srv = std::make_shared<provtest::FakeServer>();
  srv->handler = [](const std::string& text, const std::string&, bool) -> base::Result<provision::Result> {
    std::string out = "OK\n";
    if (has(text, "UID=$(id -u)"))  // a clock far off, so that the clock fix runs
      out = "UID=0\nID=ubuntu\nVER=22.04\nARCH=x86_64\nDISK=20000\nMEM=2000\nNOW=1000\n";
    else if (has(text, "IFACE="))
      out = "IFACE=ens3\nFWD=1\nCC=bbr\n";
    else if (has(text, "openssl s_client"))
      out = "TLS13=yes\nH2=yes\n";
    return provision::Result{out, "", 0};
  };
  defaults(o);
  state s;
  s.opt = o;
  s.t = std::make_unique<provtest::FakeTransport>(srv);
  auto ctx = base::Context::Background();
  stepSystem(ctx, s);
  s.root = root;
  for (auto* st : {stepPackages, stepNetwork, stepPorts}) st(ctx, s);
  s.iface = "ens3";
  s.awgPort = 40001;
  if (!s.opt.Domain.empty()) {
    stepDomain(ctx, s);
    stepWeb(ctx, s);
  }
  for (auto* st : {checkSNI, stepXrayInstall, stepXrayConfig, stepAWGInstall, stepAWGConfig, stepFirewall,
                   stepSelfTest})
    st(ctx, s);
  std::lock_guard lk(srv->mu);
  return srv->calls;
}

std::vector<provtest::Call> deviceSent() {
  auto srv = std::make_shared<provtest::FakeServer>();
  srv->handler = [](const std::string& text, const std::string&, bool) -> base::Result<provision::Result> {
    if (has(text, "cat /etc/amnezia")) return provision::Result{"[Peer]\nAllowedIPs = 10.8.0.2/32\n", "", 0};
    if (has(text, "cat /usr/local/etc/xray"))
      return provision::Result{xrayServerConfig(443, "id", "key", "ab", "www.apple.com", "www.apple.com:443"), "", 0};
    return provision::Result{"OK\n", "", 0};
  };
  profile::Server sv;
  sv.Host = "203.0.113.5";
  sv.AWG = profile::AWG{};
  sv.AWG->Port = 51820;
  sv.VLESS = profile::VLESS{};
  sv.VLESS->Port = 443;
  auto r = AddDevice(base::Context::Background(), provtest::FakeDial(srv), "Мой телефон", nullptr, sv);
  EXPECT_TRUE(r) << r.error().msg;
  std::lock_guard lk(srv->mu);
  return srv->calls;
}

TEST_F(Shellcheck, SentScripts) {
  Options both;
  both.Host = "203.0.113.5";
  both.Password = "pw";
  both.VLESS = both.AWG = true;
  both.AWGPort = 51820;  // a loop over one given port
  Options domain = both;
  domain.Domain = "my-vpn.example.org";
  domain.AcceptLE = true;
  domain.LEEmail = "o'neil@example.org";
  domain.XrayVersion = "v1.8.24";
  domain.VLESSPort = 8443;
  domain.AWGPort = 0;  // a loop over random candidates
  Options awgOnly = both;
  awgOnly.VLESS = false;
  awgOnly.SNI = "it's.example";  // the camouflage check runs all the same
  Options vlessOnly = both;
  vlessOnly.AWG = false;
  vlessOnly.Domain = "x.duckdns.org";
  vlessOnly.AcceptLE = true;

  std::vector<provtest::Call> calls = deviceSent();
  for (const auto& o : {both, domain, awgOnly, vlessOnly})
    for (const auto& c : sent(o, true)) calls.push_back(c);
  for (const auto& c : sent(both, false)) calls.push_back(c);

  const std::string prologue(scriptText("prologue.sh"));
  std::set<std::string> seen;
  size_t uploads = 0, commands = 0;
  for (const auto& c : calls) {
    bool upload = c.command.starts_with("umask 077 && f=");
    const std::string& text = upload ? c.input : c.command;
    if (!seen.insert(text).second) continue;
    // Nothing of the templates reaches the server.
    EXPECT_FALSE(RE2::PartialMatch(text, "(?m)@[A-Z][A-Z0-9_]*@|^#@")) << text;
    if (upload) {
      // An uploaded script runs under bash with the prologue in front.
      ASSERT_TRUE(text.starts_with(prologue)) << text;
      EXPECT_EQ(shellcheck(text.substr(prologue.size()), "bash"), "") << text;
      uploads++;
    } else {
      // A command runs in the login shell of the account: POSIX sh at most.
      EXPECT_EQ(shellcheck(c.command, "sh"), "") << c.command;
      commands++;
    }
  }
  // The harness saw every kind of script: over thirty distinct uploads (each
  // step in its forms) and the commands of the probe, the runner and the device.
  EXPECT_GE(uploads, 30u);
  EXPECT_GE(commands, 20u);
}

}  // namespace
