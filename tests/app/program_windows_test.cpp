// The real quarn-vpn.exe on Windows (under Wine in the test run) where every
// folder it uses has Cyrillic letters and a blank in its name, as the profile
// folders of Russian users do: the program's own folder, the data folder given
// by -data and the roaming folder (%APPDATA%) that the default data folder
// lives in. Also the version block of the executable against the project
// version, and a start whose data folder cannot be made.
#include <gtest/gtest.h>
#include <httplib.h>

#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/win_windows.hpp"

namespace {

using namespace std::chrono_literals;

// The version text the program prints: major, a dot and the minor as two
// digits, from the project version that CMake passes in.
std::string wantVersion() {
  std::string minor = std::to_string(QUARN_PROJECT_VERSION_MINOR);
  if (minor.size() < 2) minor = "0" + minor;
  return std::to_string(QUARN_PROJECT_VERSION_MAJOR) + "." + minor;
}

std::string join(const std::string& a, const std::string& b) { return a + "\\" + b; }

// A fresh folder under the temporary folder, itself with a Cyrillic name and a
// blank; removed with everything in it at the end.
class TempRoot {
 public:
  TempRoot() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string tmp = base::Narrow(std::wstring_view(buf, n));
    while (!tmp.empty() && tmp.back() == '\\') tmp.pop_back();
    path_ = join(tmp, "квн проверка " + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64()));
    ok_ = static_cast<bool>(base::MkdirAll(path_));
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(base::Widen(path_)), ec);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

bool exists(const std::string& path) { return GetFileAttributesW(base::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The environment of this process with APPDATA replaced (or left as it is
// when appData is empty).
std::vector<std::string> environment(const std::string& appData) {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::string e = base::Narrow(p);
    if (!appData.empty() && _strnicmp(e.c_str(), "APPDATA=", 8) == 0) continue;
    env.push_back(e);
  }
  if (block) FreeEnvironmentStringsW(block);
  if (!appData.empty()) env.push_back("APPDATA=" + appData);
  return env;
}

// A started program whose output and error output are collected by threads.
struct Running {
  std::unique_ptr<base::Process> proc;
  std::mutex mu;
  std::string out, err;
  std::thread outReader, errReader;

  ~Running() {
    if (proc && !proc->TryWait()) proc->Kill();
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
  std::string output() {
    std::lock_guard lk(mu);
    return out;
  }
  std::string errors() {
    std::lock_guard lk(mu);
    return err;
  }
  // The exit status within the time limit, or nullopt (the program is then
  // killed).
  std::optional<base::ExitStatus> waitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = proc->TryWait()) {
        if (outReader.joinable()) outReader.join();
        if (errReader.joinable()) errReader.join();
        return st;
      }
      std::this_thread::sleep_for(100ms);
    }
    proc->Kill();
    return std::nullopt;
  }
};

std::unique_ptr<Running> start(const std::string& exe, std::vector<std::string> args, const std::string& appData) {
  base::ProcessOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = environment(appData);
  o.pipeStdout = true;
  o.pipeStderr = true;
  auto p = base::Process::Start(o);
  if (!p) {
    ADD_FAILURE() << "start " << exe << ": " << p.error().msg;
    return nullptr;
  }
  auto r = std::make_unique<Running>();
  r->proc = std::move(*p);
  Running* raw = r.get();
  r->outReader = std::thread([raw] {
    char buf[4096];
    for (;;) {
      auto n = raw->proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lk(raw->mu);
      raw->out.append(buf, *n);
    }
  });
  r->errReader = std::thread([raw] {
    char buf[4096];
    for (;;) {
      auto n = raw->proc->ReadStderr(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lk(raw->mu);
      raw->err.append(buf, *n);
    }
  });
  return r;
}

// Copies the built program into a folder of the test, so that the folder the
// program finds itself in has Cyrillic letters and a blank too.
std::string installCopy(const std::string& root) {
  std::string dir = join(root, "Программа QUARN VPN");
  if (!base::MkdirAll(dir)) return "";
  std::string exe = join(dir, "quarn-vpn.exe");
  if (!CopyFileW(base::Widen(QUARN_EXE).c_str(), base::Widen(exe).c_str(), FALSE)) return "";
  return exe;
}

struct StartCase {
  const char* what;
  std::vector<std::string> args;  // "{data}" is replaced by the data folder
  const char* appData;            // folder name under the root given as APPDATA
  const char* dataDir;            // the data folder the program must use, under the root
};

TEST(ProgramWindows, RunsFromCyrillicFoldersWithBlanks) {
  const StartCase cases[] = {
      {"data folder given by -data", {"-nowindow", "-port", "0", "-data", "{data}"}, "Роуминг профиль",
       "Мои данные"},
      {"data folder given by -data=", {"-nowindow", "-data={data}"}, "Роуминг профиль", "Мои данные два"},
      {"default data folder in APPDATA", {"-nowindow"}, "Роуминг Иван Петров", "Роуминг Иван Петров\\QUARN_VPN"},
  };
  TempRoot root;
  ASSERT_TRUE(root.ok()) << root.path();
  std::string exe = installCopy(root.path());
  ASSERT_FALSE(exe.empty()) << "copy of " << QUARN_EXE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = join(root.path(), c.dataDir);
    std::string appData = join(root.path(), c.appData);
    ASSERT_TRUE(base::MkdirAll(appData));
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (auto at = a.find("{data}"); at != std::string::npos) a.replace(at, 6, data);
      args.push_back(a);
    }
    auto run = start(exe, args, appData);
    ASSERT_TRUE(run);

    // The first line: product, version and the page address.
    std::string url;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      std::string out = run->output();
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        std::string line = out.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string head = "QUARN VPN " + wantVersion() + " — ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        url = line.substr(head.size());
        break;
      }
      if (run->proc->TryWait()) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(url.empty()) << "no address line; output: " << run->output() << "\nerrors: " << run->errors();
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    auto slash = url.find("/?t=");
    ASSERT_NE(slash, std::string::npos) << url;
    int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    std::string token = url.substr(slash + 4);

    // The state view names the data folder exactly as given, in UTF-8.
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10, 0);
    auto res = cli.Get(("/api/state?t=" + token).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto st = base::json::Parse(res->body);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["dataDir"], data);
    EXPECT_EQ((*st)["version"], wantVersion());
    EXPECT_EQ((*st)["os"], "windows/amd64");
    EXPECT_TRUE(exists(join(data, "instance.json")));
    EXPECT_TRUE(exists(join(data, "logs")));

    // Quit through the API: the program ends with code 0 and leaves its
    // data folder without the instance file, the journal closed with "Выход".
    auto quit = cli.Post(("/api/quit?t=" + token).c_str(), httplib::Headers{{"X-Token", token}}, "{}",
                         "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    auto code = run->waitExit(30s);
    ASSERT_TRUE(code) << "the program did not quit";
    EXPECT_EQ(code->code, 0) << run->errors();
    EXPECT_FALSE(exists(join(data, "instance.json")));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(base::Widen(join(data, "logs\\rizuriri-*.log")).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "no log file in " << data;
    FindClose(h);
    auto log = base::ReadFile(join(join(data, "logs"), base::Narrow(fd.cFileName)));
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("папка данных " + data + ","), std::string::npos) << *log;
    EXPECT_NE(log->find("[APP] Выход"), std::string::npos) << *log;
  }
}

TEST(ProgramWindows, UnusableDataFolderSaysWhy) {
  // The data folder would lie below a file: the start ends with code 1 and
  // says so on standard error (no box with -nowindow), instead of leaving
  // without a word.
  TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string exe = installCopy(root.path());
  ASSERT_FALSE(exe.empty());
  std::string file = join(root.path(), "файл данных.txt");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  auto run = start(exe, {"-nowindow", "-data", join(file, "Мои данные")}, "");
  ASSERT_TRUE(run);
  auto code = run->waitExit(60s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_EQ(code->code, 1);
  std::string err = run->errors();
  EXPECT_NE(err.find("Ошибка запуска QUARN VPN:"), std::string::npos) << err;
  EXPECT_NE(err.find("файл данных.txt"), std::string::npos) << err;
  EXPECT_EQ(run->output().find("http://"), std::string::npos) << run->output();
}

// A string of the version block's first language.
std::string versionString(const std::vector<char>& block, const char* name) {
  struct Lang {
    WORD language, codePage;
  };
  Lang* langs = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&langs), &size) ||
      size < sizeof(Lang))
    return "";
  char lang[9];
  std::snprintf(lang, sizeof lang, "%04x%04x", langs[0].language, langs[0].codePage);
  std::wstring key = base::Widen(std::string("\\StringFileInfo\\") + lang + "\\" + name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &size) || !value) return "";
  return base::Narrow(value);
}

TEST(ProgramWindows, VersionBlockFollowsTheProjectVersion) {
  std::wstring exe = base::Widen(QUARN_EXE);
  DWORD handle = 0;
  DWORD n = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(n, 0u) << "no version block in " << QUARN_EXE;
  std::vector<char> block(n);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, n, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size) && fixed);
  const DWORD ms = MAKELONG(QUARN_PROJECT_VERSION_MINOR, QUARN_PROJECT_VERSION_MAJOR);
  const DWORD ls = MAKELONG(0, QUARN_PROJECT_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  std::string text = wantVersion() + "." + std::to_string(QUARN_PROJECT_VERSION_PATCH);
  EXPECT_EQ(versionString(block, "FileVersion"), text);
  EXPECT_EQ(versionString(block, "ProductVersion"), text);
  EXPECT_EQ(versionString(block, "ProductName"), "QUARN VPN");
  EXPECT_EQ(versionString(block, "FileDescription"), "QUARN VPN — личный VPN и защита программ");

  // The manifest names the same version.
  HMODULE mod = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(mod);
  HRSRC res = FindResourceW(mod, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(res);
  std::string manifest(static_cast<const char*>(LockResource(LoadResource(mod, res))), SizeofResource(mod, res));
  FreeLibrary(mod);
  std::string identity = "name=\"QUARN.VPN\" version=\"" + std::to_string(QUARN_PROJECT_VERSION_MAJOR) + "." +
                         std::to_string(QUARN_PROJECT_VERSION_MINOR) + "." +
                         std::to_string(QUARN_PROJECT_VERSION_PATCH) + ".0\"";
  EXPECT_NE(manifest.find(identity), std::string::npos) << manifest;
}

}  // namespace
