// Windows: every step of the plan is one netsh command; the adapter is a
// Wintun adapter; the DNS cache is flushed with DnsFlushResolverCache from
// dnsapi.dll; the firewall rule lets incoming UDP reach the program.
#include "base/win_windows.hpp"

#include <thread>

#include "base/dns.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"
#include "engine/routes.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kLookupLimit = 8s;

void flushDNSCache() {
  using Fn = BOOL WINAPI();
  static auto flush = base::SystemFunc<Fn>(L"dnsapi.dll", "DnsFlushResolverCache");
  if (flush) flush();
}

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(base::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

base::Result<std::string> checkWintun() {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  std::string path = wintunPathFor(*exe);
  if (!isFile(path))
    return base::Fail("рядом с программой нет wintun.dll (%s) — переустановите программу или распакуйте архив целиком",
                      path);
  return path;
}

awgOps awgSystemOps() {
  awgOps o;
  o.netsh = [](const std::vector<std::string>& args) { return netsh(args); };
  o.apply = [](const awgStep& s) { return netsh(s.Netsh()); };
  o.describe = [](const awgStep& s) { return "netsh " + base::Join(s.Netsh(), " "); };
  o.defaultRoute4 = [](const std::vector<std::string>& skip) { return defaultRoute4(skip); };
  o.hostRoute4 = [](std::string_view ip, int idx, std::string_view hop) { return hostRoute4(ip, idx, hop); };
  o.lookup4 = [](const std::string& host) {
    return base::dns::SystemLookup(base::Context::Background(), host, 4, kLookupLimit);
  };
  o.checkWintun = [] { return checkWintun(); };
  o.createTun = [](const std::string& name, int mtu) { return awg::CreateTun(name, mtu); };
  o.newDevice = awgNewDevice;
  o.flushDNS = flushDNSCache;
  o.exePath = [] { return base::ExecutablePath(); };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  o.firewall = true;
  return o;
}

}  // namespace engine
