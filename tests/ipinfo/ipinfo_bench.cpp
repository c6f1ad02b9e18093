// Quick with four echo services answering after 0, 0.2, 0.5 and 3 s (the
// requests run at once, so one run takes about the slowest service's time),
// and the cost of one Analyze call.
#include <benchmark/benchmark.h>

#include "ipinfo/ipinfo.hpp"
#include "ipinfo/testenv.hpp"

using namespace std::chrono_literals;

namespace {

const std::string A = "203.0.113.7";

// Quick asks all four services at once. The check inside the loop requires four votes for A, so a
// run that returns before the 3 s service answers is reported as an error instead of being timed.
void BM_QuickWithServicesAt0_200ms_500ms_3s(benchmark::State& state) {
  testenv::HttpsService e1("127.0.0.2"), e2("127.0.0.3"), e3("127.0.0.4"), e4("127.0.0.5");
  e1.Set(testenv::Reply{.body = A});
  e2.Set(testenv::Reply{.body = A, .delay = 200ms});
  e3.Set(testenv::Reply{.body = A, .delay = 500ms});
  e4.Set(testenv::Reply{.body = "ip=" + A + "\n", .delay = 3s});
  ipinfo::ServiceTable t;
  t.visible = {e1.URL(), e2.URL(), e3.URL(), e4.URL("/cdn-cgi/trace")};
  t.extraCA = testenv::ClientCA();
  ipinfo::Checker checker(t);
  for (auto _ : state) {
    auto [info, err] = checker.Quick(base::Context::Background());
    if (err || info.IP != A || info.Votes.at(A) != 4) state.SkipWithError("the vote failed");
  }
}
// Ten repetitions of one iteration each, measured on the wall clock, because the time goes to
// waiting on the services rather than to CPU work.
BENCHMARK(BM_QuickWithServicesAt0_200ms_500ms_3s)
    ->Iterations(1)
    ->Repetitions(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// These inputs set off several penalty rows (disagreeing votes, hosting, proxy, risk and a
// resolver in another country), so Analyze does more than on the clean path.
void BM_Analyze(benchmark::State& state) {
  ipinfo::Info i;
  i.IP = A;
  i.Votes = {{A, 3}, {"198.51.100.9", 1}};
  i.Services = 4;
  i.Country = "Germany";
  i.CountryCode = "DE";
  i.Region = "Hesse";
  i.City = "Frankfurt am Main";
  i.Provider = "Example Net";
  i.ASN = "AS64500";
  i.Hostname = "static-7.host.example.net";
  i.Timezone = "Europe/Berlin";
  i.NetType = "Hosting";
  i.Proxy = "yes";
  i.Risk = 40;
  i.DNS = "198.51.100.53";
  i.DNSGeo = "Netherlands";
  i.DNSOwner = "Resolver Inc";
  ipinfo::LocalInfo l;
  l.Now = base::Time::Now();
  l.Locale = "ru-RU";
  l.Tunnel = "VLESS + REALITY";
  l.ApprovedIP = A;
  l.Servers = {"198.51.100.1", A};
  l.Protected = 2;
  l.Protect = true;
  for (auto _ : state) benchmark::DoNotOptimize(ipinfo::Analyze(i, l, "proxycheck.io"));
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
