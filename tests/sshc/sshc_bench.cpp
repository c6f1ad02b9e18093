// The client against OpenSSH's ssh on the same sshd in the same run: login
// plus "true" (median of 20), and 64 MiB of standard output and of standard
// input with aes128-gcm on both sides. Prints the times and the ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/servers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double timeIt(const std::function<bool()>& f) {
  auto t0 = Clock::now();
  if (!f()) {
    std::fprintf(stderr, "benchmark step failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::string> sshArgs(uint16_t port, const std::string& user, const std::string& keyFile) {
  return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
          "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
          "KexAlgorithms=curve25519-sha256", "-o", "HostKeyAlgorithms=ssh-ed25519", "-c", "aes128-gcm@openssh.com",
          "-i", keyFile, "-p", std::to_string(port), user + "@127.0.0.1"};
}

// Runs ssh with the command, feeding input; its output goes straight to
// /dev/null (the cheapest sink it could have), or is counted when checked.
bool runSsh(std::vector<std::string> argv, const std::string& command, const std::string& input, size_t wantOut,
            bool discard = false) {
  argv.push_back(command);
  base::ProcessOptions o;
  o.argv = argv;
  if (discard) {
    o.argv = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/null"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  }
  auto r = base::Run(base::Context::Background(), o, input);
  return r && r->status.Success() && (discard || r->out.size() == wantOut);
}

}  // namespace

int main() {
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
  uint16_t port = (*srv)->Port();
  auto args = sshArgs(port, user, key->file);
  auto ctx = base::Context::Background();

  auto ours = [&](const std::string& cmd, const std::string& input, size_t wantOut) {
    auto c = sshc::Dial(ctx, "127.0.0.1", port, user, "", "", "", 20s, key->privateKey);
    if (!c) return false;
    auto r = (*c)->Run(ctx, cmd, input);
    bool ok = r && r->Code == 0 && r->Stdout.size() == wantOut;
    (void)(*c)->Close();
    return ok;
  };

  // Warm up both paths once.
  timeIt([&] { return ours("true", "", 0); });
  timeIt([&] { return runSsh(args, "true", "", 0); });

  std::vector<double> a, b;
  for (int i = 0; i < 20; ++i) {
    a.push_back(timeIt([&] { return ours("true", "", 0); }));
    b.push_back(timeIt([&] { return runSsh(args, "true", "", 0); }));
  }
  double la = median(a), lb = median(b);
  std::printf("login+true median of 20: sshc %.1f ms, ssh %.1f ms, ratio sshc/ssh %.2f (target <= 0.8)\n", la * 1e3,
              lb * 1e3, la / lb);

  const size_t mib64 = 64u << 20;
  const std::string out64 = "head -c 67108864 /dev/zero";
  std::vector<double> oa, ob;
  for (int i = 0; i < 7; ++i) {
    oa.push_back(timeIt([&] { return ours(out64, "", mib64); }));
    ob.push_back(timeIt([&] { return runSsh(args, out64, "", mib64, true); }));
  }
  // Each transfer runs on a fresh connection for both clients (the first bulk
  // transfer on a connection is the slower one, as TCP buffers grow), and its
  // throughput is taken after each client's median login time is taken off
  // its median total.
  double sa = 64 / (median(oa) - la), sbps = 64 / (median(ob) - lb);
  std::printf("64 MiB stdout (median of 7): with login sshc %.0f ms, ssh %.0f ms; transfer sshc %.0f MiB/s, ssh %.0f "
              "MiB/s, ratio %.2f (target >= 0.9)\n",
              median(oa) * 1e3, median(ob) * 1e3, sa, sbps, sa / sbps);

  std::string in64 = base::RandBytes(mib64);
  std::vector<double> ia, ib;
  for (int i = 0; i < 7; ++i) {
    ia.push_back(timeIt([&] { return ours("cat > /dev/null", in64, 0); }));
    ib.push_back(timeIt([&] { return runSsh(args, "cat > /dev/null", in64, 0); }));
  }
  double ta = 64 / (median(ia) - la), tb = 64 / (median(ib) - lb);
  std::printf("64 MiB stdin (median of 7): with login sshc %.0f ms, ssh %.0f ms; transfer sshc %.0f MiB/s, ssh %.0f "
              "MiB/s, ratio %.2f (target >= 0.9)\n",
              median(ia) * 1e3, median(ib) * 1e3, ta, tb, ta / tb);
  return 0;
}
