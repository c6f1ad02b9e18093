// The client against OpenSSH's ssh on the same sshd in the same run: login
// plus "true" (median of 20), and 64 MiB of standard output and of standard
// input with aes128-gcm on both sides. Each transfer runs on a fresh
// connection for both clients and is timed twice: with its login (each
// client's median login time is then taken off its median total), and from
// the moment the command started on the server (the server stamps it with
// the clock of this same machine) to the moment the client was done, which
// leaves login and its noise out. Prints the times and the ratios.
//
// "sshc_bench download N" runs N download pairs only and prints each one with
// the client's CPU time, for profiling under load.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/servers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Printed by the command on its standard error as it starts.
const std::string kStamp = "date +%s%N >&2; ";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One timed command: total with login, transfer from the server's stamp (when
// the command carried one), and this process's CPU time.
struct Timing {
  double total = 0;
  double transfer = 0;
  double cpu = 0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark step failed: %s\n", what.c_str());
  std::exit(1);
}

double stampSeconds(const std::string& err) {
  char* end = nullptr;
  double ns = std::strtod(err.c_str(), &end);
  if (end == err.c_str()) fail("no start stamp in: " + err);
  return ns / 1e9;
}

std::vector<std::string> sshArgs(uint16_t port, const std::string& user, const std::string& keyFile) {
  return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
          "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
          "KexAlgorithms=curve25519-sha256", "-o", "HostKeyAlgorithms=ssh-ed25519", "-c", "aes128-gcm@openssh.com",
          "-i", keyFile, "-p", std::to_string(port), user + "@127.0.0.1"};
}

struct Bench {
  uint16_t port;
  std::string user;
  std::string key;
  std::vector<std::string> args;

  // Our client: dial, run, close. With stamped, the command is prefixed with
  // the start stamp.
  Timing ours(const std::string& cmd, const std::string& input, size_t wantOut, bool stamped) const {
    auto ctx = base::Context::Background();
    Timing t;
    auto t0 = Clock::now();
    double c0 = cpuNow();
    bool ok = false;
    std::string err;
    {
      // The client and its output are freed inside the timing, as a process
      // that exits frees its own.
      auto c = sshc::Dial(ctx, {.Host = "127.0.0.1", .Port = port, .User = user, .Timeout = 20s, .Key = key});
      if (!c) fail("sshc dial: " + c.error().msg);
      auto r = (*c)->Run(ctx, stamped ? kStamp + cmd : cmd, input);
      (void)(*c)->Close();
      ok = r && r->Code == 0 && r->Stdout.size() == wantOut;
      if (r) err = r->Stderr;
    }
    double end = wallNow();
    t.total = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = cpuNow() - c0;
    if (!ok) fail("sshc: " + cmd);
    if (stamped) t.transfer = end - stampSeconds(err);
    return t;
  }

  // OpenSSH's ssh with the command, fed with input. Its output goes straight
  // to /dev/null (the cheapest sink it could have) when discard is set, else
  // it is collected and counted.
  Timing ssh(const std::string& cmd, const std::string& input, size_t wantOut, bool stamped,
             bool discard = false) const {
    std::vector<std::string> argv = args;
    argv.push_back(stamped ? kStamp + cmd : cmd);
    base::ProcessOptions o;
    o.argv = argv;
    if (discard) {
      o.argv = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/null"};
      o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    }
    Timing t;
    auto t0 = Clock::now();
    auto r = base::Run(base::Context::Background(), o, input);
    double end = wallNow();
    t.total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || !r->status.Success() || (!discard && r->out.size() != wantOut)) fail("ssh: " + cmd);
    if (stamped) t.transfer = end - stampSeconds(r->err);
    return t;
  }
};

const size_t kMiB64 = 64u << 20;
const std::string kOut64 = "head -c 67108864 /dev/zero";
const std::string kIn64 = "cat > /dev/null";

// Seven transfers each way on fresh connections, alternating the clients.
void transfers(const Bench& b, const char* label, const std::string& cmd, const std::string& input, size_t wantOut,
               double loginA, double loginB) {
  std::vector<double> totalA, totalB, transferA, transferB;
  for (int i = 0; i < 7; ++i) {
    Timing a = b.ours(cmd, input, wantOut, true);
    Timing o = b.ssh(cmd, input, wantOut, true, wantOut > 0);
    totalA.push_back(a.total);
    totalB.push_back(o.total);
    transferA.push_back(a.transfer);
    transferB.push_back(o.transfer);
  }
  double sa = 64 / (median(totalA) - loginA), sb = 64 / (median(totalB) - loginB);
  std::printf("64 MiB %s (median of 7): with login sshc %.0f ms, ssh %.0f ms; transfer sshc %.0f MiB/s, ssh %.0f "
              "MiB/s, ratio %.2f (target >= 0.9)\n",
              label, median(totalA) * 1e3, median(totalB) * 1e3, sa, sb, sa / sb);
  double ta = median(transferA), tb = median(transferB);
  std::printf("64 MiB %s from the command's start (median of 7): sshc %.0f ms (%.0f MiB/s), ssh %.0f ms (%.0f MiB/s), "
              "ratio %.2f (target >= 0.9)\n",
              label, ta * 1e3, 64 / ta, tb * 1e3, 64 / tb, tb / ta);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 0;
  if (argc > 1) {
    if (std::string(argv[1]) != "download" || argc != 3 || (pairs = std::atoi(argv[2])) <= 0) {
      std::fprintf(stderr, "usage: sshc_bench [download N]\n");
      return 2;
    }
  }
  std::string why;
  auto* sb = sshtest::Sandbox::Get(&why);
  if (!sb) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::string user = sb->NewUserName("qbench");
  if (!sb->AddUser(user, "Bench-Pw-8812x")) return 1;
  auto key = sshtest::MakeClientKey(sb->Root(), "bench_key");
  if (!key || !sb->AuthorizeKey(user, key->publicLine)) return 1;
  auto srv = sshtest::Server::Sshd(*sb, "ed25519", {"Ciphers aes128-gcm@openssh.com", "LogLevel ERROR"});
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().msg.c_str());
    return 1;
  }
  Bench b{(*srv)->Port(), user, key->privateKey, sshArgs((*srv)->Port(), user, key->file)};

  if (pairs > 0) {
    for (int i = 0; i < pairs; ++i) {
      Timing a = b.ours(kOut64, "", kMiB64, true);
      Timing o = b.ssh(kOut64, "", kMiB64, true, true);
      std::printf("download from the command's start: sshc %.0f ms (cpu %.0f ms), ssh %.0f ms, ratio %.2f\n",
                  a.transfer * 1e3, a.cpu * 1e3, o.transfer * 1e3, o.transfer / a.transfer);
      std::fflush(stdout);
    }
    return 0;
  }

  // Warm up both paths once.
  b.ours("true", "", 0, false);
  b.ssh("true", "", 0, false);
  std::vector<double> a, o;
  for (int i = 0; i < 20; ++i) {
    a.push_back(b.ours("true", "", 0, false).total);
    o.push_back(b.ssh("true", "", 0, false).total);
  }
  double la = median(a), lb = median(o);
  std::printf("login+true median of 20: sshc %.1f ms, ssh %.1f ms, ratio sshc/ssh %.2f (target <= 0.8)\n", la * 1e3,
              lb * 1e3, la / lb);

  transfers(b, "stdout", kOut64, "", kMiB64, la, lb);
  transfers(b, "stdin", kIn64, base::RandBytes(kMiB64), 0, la, lb);
  return 0;
}
