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


namespace {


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
  awgOps o = awgCommonOps();
  o.netsh = [](const std::vector<std::string>& args) { return netsh(args); };
  o.apply = [](const awgStep& s) { return netsh(s.Netsh()); };
  o.describe = [](const awgStep& s) { return "netsh " + base::Join(s.Netsh(), " "); };
  o.flushDNS = flushDNSCache;
  o.firewall = true;
  return o;
}

}  // namespace engine
