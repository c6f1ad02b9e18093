// The runners and the system tables on Windows (under Wine in the tests); the
// elevated restart and the window's start over recording stand-ins of the
// system functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/win_windows.hpp"
#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "engine/host_windows.hpp"
#include "engine/routes.hpp"
#include "support/support.hpp"

using namespace engine;

TEST(WindowsRunners, ConsoleOutputAndFailures) {
  auto r = runCmd("cmd.exe", {"/c", "echo", "hello"});
  ASSERT_TRUE(r.ok()) << r.err->msg;
  EXPECT_EQ(base::TrimSpace(r.value), "hello");
  auto bad = runCmd("cmd.exe", {"/c", "exit", "3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->msg, "exit status 3");
  EXPECT_FALSE(runCmd("no-such-tool-here.exe", {}).ok());
}

TEST(WindowsTables, RoutesInterfacesAndAddresses) {
  auto rows = routeRows4();
  ASSERT_TRUE(rows) << rows.error().msg;
  // The IPv4 part first; IPv6 default routes, where the system has any, follow.
  EXPECT_TRUE(base::HasPrefix(RouteSignature(), signatureOf(*rows))) << RouteSignature();
  auto ifs = interfaces();
  ASSERT_TRUE(ifs) << ifs.error().msg;
  EXPECT_FALSE(ifs->empty());
  EXPECT_TRUE(globalIPv6Left());
  EXPECT_TRUE(defaultRoutes4());
}

TEST(WindowsHost, NoTunnelServiceAndNoStaleAdapter) {
  auto svc = awgServiceState();
  EXPECT_FALSE(svc.running);
  EXPECT_EQ(svc.name, "");
  auto removed = RemoveStaleWintun("quarn0");
  EXPECT_TRUE(removed.value.empty());
  if (!testsupport::UnderWine()) EXPECT_TRUE(removed.ok());
}

namespace {

// The arguments as CommandLineToArgvW reads the command line back.
std::vector<std::string> argvOf(const std::wstring& line) {
  static auto toArgv = base::SystemFunc<decltype(::CommandLineToArgvW)>(L"shell32.dll", "CommandLineToArgvW");
  std::vector<std::string> out;
  if (!toArgv) {
    ADD_FAILURE() << "no CommandLineToArgvW";
    return out;
  }
  int n = 0;
  wchar_t** argv = toArgv(line.c_str(), &n);
  if (!argv) return out;
  for (int i = 0; i < n; i++) out.push_back(base::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

const HANDLE kShellProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x61));
const HANDLE kShellToken = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x62));
const HANDLE kUserToken = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x63));
const HANDLE kNewProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x64));
const HANDLE kNewThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x65));
constexpr DWORD kShellPid = 4242;

// What the stand-ins of the system functions saw.
struct HostRecorder {
  bool admin = true;
  HWND shell = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x51));
  std::vector<std::string> events;
  std::wstring file, params, dir, cmdLine;
  bool asUser = false;  // the thread runs with the user's token
  std::vector<std::vector<std::string>> ownStarts;
};
HostRecorder* hrec = nullptr;

bool fakeIsAdmin() { return hrec->admin; }
HINSTANCE WINAPI fakeShellExecute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT) {
  hrec->events.push_back("shell " + base::Narrow(verb ? verb : L""));
  hrec->file = file ? file : L"";
  hrec->params = params ? params : L"";
  hrec->dir = dir ? dir : L"";
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}
HWND WINAPI fakeShellWindow() {
  hrec->events.push_back("shell window");
  return hrec->shell;
}
DWORD WINAPI fakeWindowPid(HWND w, LPDWORD pid) {
  if (pid) *pid = w && w == hrec->shell ? kShellPid : 0;
  return 1;
}
HANDLE WINAPI fakeOpenProcess(DWORD, BOOL, DWORD pid) {
  hrec->events.push_back(pid == kShellPid ? "open the shell's process" : "open another process");
  return kShellProcess;
}
BOOL WINAPI fakeOpenToken(HANDLE p, DWORD, PHANDLE t) {
  hrec->events.push_back(p == kShellProcess ? "open the shell's token" : "open another token");
  *t = kShellToken;
  return TRUE;
}
BOOL WINAPI fakeDuplicate(HANDLE t, DWORD access, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE type,
                          PHANDLE out) {
  bool primary = t == kShellToken && type == TokenPrimary && (access & TOKEN_ASSIGN_PRIMARY);
  hrec->events.push_back(primary ? "a primary copy of the shell's token" : "another copy");
  *out = kUserToken;
  return TRUE;
}
BOOL WINAPI fakeImpersonate(HANDLE t) {
  hrec->events.push_back(t == kUserToken ? "act as the user" : "act as someone else");
  hrec->asUser = t == kUserToken;
  return TRUE;
}
BOOL WINAPI fakeRevert() {
  hrec->events.push_back("act as ourselves");
  hrec->asUser = false;
  return TRUE;
}
BOOL WINAPI fakeStartWithToken(HANDLE t, DWORD, LPCWSTR, LPWSTR cmd, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                               LPPROCESS_INFORMATION pi) {
  hrec->events.push_back(t == kUserToken ? "start with the user's token" : "start with another token");
  hrec->cmdLine = cmd ? cmd : L"";
  pi->hProcess = kNewProcess;
  pi->hThread = kNewThread;
  return TRUE;
}
BOOL WINAPI fakeClose(HANDLE h) {
  hrec->events.push_back(h == kShellProcess ? "close the shell's process"
                         : h == kShellToken ? "close the shell's token"
                         : h == kUserToken  ? "close the user's token"
                         : h == kNewProcess || h == kNewThread ? "close the new process"
                                                               : "close a stranger");
  return TRUE;
}
base::Result<void> fakeStart(std::vector<std::string> argv) {
  hrec->events.push_back("start with our token");
  hrec->ownStarts.push_back(std::move(argv));
  return {};
}

struct HostStandIns : ::testing::Test {
  HostRecorder r;
  HostApi api{};
  void SetUp() override {
    hrec = &r;
    api.isAdmin = fakeIsAdmin;
    api.shellExecute = fakeShellExecute;
    api.shellWindow = fakeShellWindow;
    api.windowThreadProcessId = fakeWindowPid;
    api.openProcess = fakeOpenProcess;
    api.openProcessToken = fakeOpenToken;
    api.duplicateTokenEx = fakeDuplicate;
    api.impersonate = fakeImpersonate;
    api.revertToSelf = fakeRevert;
    api.createProcessWithToken = fakeStartWithToken;
    api.closeHandle = fakeClose;
    api.start = fakeStart;
  }
  void TearDown() override { hrec = nullptr; }
};

}  // namespace

// The program's arguments reach the elevated copy each as it was, whatever
// blanks, quotes and backslashes it holds.
TEST_F(HostStandIns, TheElevatedRestartQuotesEachArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-nowindow"},
      {"-data", "C:\\Users\\Иван Петров\\AppData\\Roaming\\QUARN_VPN", "-port", "0"},
      {"-data", "C:\\Мои данные\\"},
      {"-data", "D:\\a\\b c\\\\"},
      {"say \"hi\"", "back\\\"slash", ""},
      {"tab\there", "\\\\server\\share"},
  };
  for (const auto& args : cases) {
    r.events.clear();
    ASSERT_TRUE(relaunchWith(api, "C:\\Program Files\\QUARN VPN\\quarn-vpn.exe", args));
    EXPECT_EQ(r.events, std::vector<std::string>{"shell runas"});
    EXPECT_EQ(r.file, L"C:\\Program Files\\QUARN VPN\\quarn-vpn.exe");
    EXPECT_EQ(r.dir, L"C:\\Program Files\\QUARN VPN");
    // The parameters follow the program's name on its command line.
    auto got = argvOf(L"quarn-vpn.exe " + r.params);
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());
    EXPECT_EQ(got, args) << base::Narrow(r.params);
  }
}

// Elevated, the window is started with the shell's token and its profile
// prepared as the user; never with our own token. Not elevated, as before.
TEST_F(HostStandIns, TheWindowStartsWithTheShellsToken) {
  testsupport::TempDir tmp("edge");
  const std::string edgeDir = base::JoinPath(base::JoinPath(base::JoinPath(tmp.str(), "Microsoft"), "Edge"), "Application");
  std::filesystem::create_directories(edgeDir);
  const std::string edge = base::JoinPath(edgeDir, "msedge.exe");
  std::ofstream(edge) << "";
  std::string saved[3];
  bool had[3];
  const char* vars[3] = {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"};
  for (int i = 0; i < 3; i++) had[i] = testsupport::GetEnv(vars[i], saved[i]);
  testsupport::UnsetEnv("ProgramFiles(x86)");
  testsupport::UnsetEnv("ProgramFiles");
  testsupport::SetEnv("LocalAppData", tmp.str());
  const std::string profile = base::JoinPath(tmp.str(), "Мой профиль");
  const std::string marker = base::JoinPath(profile, ".quarn-window-1280x775");
  const std::string url = "http://127.0.0.1:5/?t=x";
  std::vector<std::string> want{edge};
  for (auto& a : windowArgs(url, profile)) want.push_back(a);

  ASSERT_TRUE(openWindowWith(api, url, profile));
  EXPECT_EQ(r.events, (std::vector<std::string>{"shell window", "open the shell's process", "open the shell's token",
                                                "close the shell's process", "a primary copy of the shell's token",
                                                "close the shell's token", "act as the user", "act as ourselves",
                                                "start with the user's token", "close the user's token",
                                                "close the new process", "close the new process"}));
  EXPECT_EQ(argvOf(r.cmdLine), want);
  EXPECT_TRUE(base::FileExists(marker));  // made while acting as the user

  // Without a shell to take the token from, nothing starts at all.
  r.events.clear();
  r.shell = nullptr;
  auto none = openWindowWith(api, url, profile);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "запуск " + edge + " без прав администратора: нет оболочки рабочего стола");
  EXPECT_EQ(r.events, std::vector<std::string>{"shell window"});
  // The default browser's way goes the same road when Edge is missing.
  std::filesystem::remove(edge);
  r.events.clear();
  r.shell = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x51));
  ASSERT_TRUE(openWindowWith(api, url, profile));
  EXPECT_EQ(argvOf(r.cmdLine), (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url}));
  EXPECT_TRUE(r.ownStarts.empty());

  // Not elevated: our own start, the profile prepared by us.
  std::ofstream(edge) << "";
  std::filesystem::remove(marker);
  r.admin = false;
  r.events.clear();
  ASSERT_TRUE(openWindowWith(api, url, profile));
  EXPECT_EQ(r.events, std::vector<std::string>{"start with our token"});
  ASSERT_EQ(r.ownStarts.size(), 1u);
  EXPECT_EQ(r.ownStarts[0], want);
  EXPECT_TRUE(base::FileExists(marker));

  for (int i = 0; i < 3; i++) {
    if (had[i]) testsupport::SetEnv(vars[i], saved[i]);
    else testsupport::UnsetEnv(vars[i]);
  }
}
