/*
 * Builds the report on the visible address as rows of label, value, status ("info", "ok", "warn"
 * or "bad") and an effect on the score, mixing data looked up about the address (Info) with facts
 * about this computer and program (LocalInfo). Analyze adds the rows in a fixed order. It then
 * sums their effects from 100, clamps the result to 0–100 and appends a last row with that rating,
 * whose status ratingStatus picks. The small helpers format offsets, joined pairs and
 * parenthesised parts for the row values.
 */
#include <algorithm>
#include <cstdlib>

#include "base/format.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/text.hpp"
#include "ipinfo/tz.hpp"

namespace ipinfo {

namespace {

// Every empty value goes through orBlank, so a row shows this dash instead of an empty cell.
constexpr const char* kBlank = "—";

// Host name fragments that betray a server, in order of precedence.
constexpr const char* kServerMarkers[] = {"vps", "server", "srv", "host", "cloud", "dedic", "vds", "static", "colo", "node"};

std::string orBlank(const std::string& s) { return s.empty() ? kBlank : s; }

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

// The absolute value is taken in 64 bits so the most negative int32 cannot overflow. Seconds below
// a minute are dropped: -12600 gives "-", 3 hours and 1800/60 = 30, so "UTC-3:30".
std::string utc(int32_t offsetSec) {
  const char* sign = offsetSec < 0 ? "-" : "+";
  int64_t a = std::abs(static_cast<int64_t>(offsetSec));
  return base::Sprintf("UTC%s%d:%02d", sign, a / 3600, (a % 3600) / 60);
}

// Drops an empty side and a repeat: ("Moscow", "Moscow") gives "Moscow", and ("", "Tver") gives
// "Tver".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty() || b == a) return a;
  return a + ", " + b;
}

std::string paren(const std::string& s) { return s.empty() ? "" : "(" + s + ")"; }

// 75 and up is "ok", 45 to 74 is "warn", and below 45 is "bad".
std::string ratingStatus(int rating) {
  if (rating >= 75) return "ok";
  if (rating >= 45) return "warn";
  return "bad";
}

void jsonFields(base::json::IO& io, Row& v) {
  io.field("name", v.Name);
  io.field("value", v.Value);
  io.field("status", v.Status);
  io.field("effect", v.Effect);
}

Analysis Analyze(const Info& in, const LocalInfo& local, std::string_view reputationDomain) {
  std::vector<Row> rows;
  rows.reserve(25);
  auto add = [&](std::string name, std::string value, std::string status, int effect = 0) {
    rows.push_back(Row{std::move(name), std::move(value), std::move(status), effect});
  };

  // 1-4: the address and its approval.
  add("Видимый IP", orBlank(in.IP), "info");
  // Zero or one entry in Votes counts as agreement. Any more costs 20 points.
  if (in.Votes.size() <= 1)
    add("Совпадение сервисов проверки", in.VotesText(), "ok");
  else
    add("Совпадение сервисов проверки", in.VotesText(), "bad", -20);
  add("Согласованный IP", orBlank(local.ApprovedIP), "info");
  // The approval rows carry no effect, so a changed address shows "bad" without lowering the
  // score.
  if (local.ApprovedIP.empty())
    add("Видимый IP согласован", "IP ещё не одобрен", "warn");
  else if (local.ApprovedIP == in.IP)
    add("Видимый IP согласован", "да", "ok");
  else
    add("Видимый IP согласован", "нет — адрес изменился", "bad");

  // 5-8: where and whose.
  add("Страна", orBlank(trim(in.Country + " " + paren(in.CountryCode))), "info");
  add("Регион, город", orBlank(join(in.Region, in.City)), "info");
  add("Провайдер", orBlank(in.Provider), "info");
  add("Автономная система (ASN)", orBlank(in.ASN), "info");

  // 9-11: reputation.
  {
    // The type is matched case-insensitively by substring. Hosting costs 15, residential or
    // wireless costs nothing, any other named type costs 3, and a missing type costs nothing.
    std::string type = lower(in.NetType);
    if (in.NetType.empty())
      add("Тип сети", "нет данных", "info");
    else if (contains(type, "hosting"))
      add("Тип сети", in.NetType + " — адрес дата-центра", "warn", -15);
    else if (contains(type, "residential") || contains(type, "wireless"))
      add("Тип сети", in.NetType + " — как у домашнего или мобильного пользователя", "ok");
    else
      add("Тип сети", in.NetType, "info", -3);
  }
  // The match is exact; reputation lower-cases Proxy, so "Yes" from the service still matches
  // here.
  if (in.Proxy == "yes")
    add("Признак прокси / VPN в базах", "да", "bad", -15);
  else if (in.Proxy == "no")
    add("Признак прокси / VPN в базах", "нет", "ok");
  else
    add("Признак прокси / VPN в базах", "нет данных", "info");
  {
    std::string name = "Риск по базе " + std::string(reputationDomain) + " (0–100)";
    // A negative Risk means there is no score. For example, Risk 70 is "bad" and costs 70/2 = 35,
    // while 20 is "ok" and costs 10.
    if (in.Risk < 0) {
      add(name, in.RepErr.empty() ? "нет данных" : "нет данных (" + in.RepErr + ")", "info");
    } else {
      std::string status = in.Risk < 33 ? "ok" : in.Risk < 66 ? "warn" : "bad";
      add(name, std::to_string(in.Risk), status, -(in.Risk / 2));
    }
  }

  // 12-13: reverse name.
  add("Обратное имя (rDNS)", orBlank(in.Hostname), "info");
  {
    std::string host = lower(in.Hostname);
    const char* found = nullptr;
    // The first marker in array order wins, matched as a substring of the lower-cased name.
    // "vps-host1" reports "vps", and "myhost-server" reports "server".
    for (const char* m : kServerMarkers) {
      if (contains(host, m)) {
        found = m;
        break;
      }
    }
    if (found)
      add("Признаки сервера в имени", std::string("есть («") + found + "»)", "warn", -5);
    else
      add("Признаки сервера в имени", "нет", "ok");
  }

  // 14-16: time zone and language.
  add("Часовой пояс IP", orBlank(in.Timezone), "info");
  {
    // Both offsets are taken at the same instant, so daylight saving time on either side is
    // counted. An empty zone, or one OffsetAt cannot resolve, gives a plain info row with no
    // effect.
    int32_t c = local.Now.offsetSec;
    auto i = in.Timezone.empty()
                 ? std::nullopt
                 : tz::OffsetAt(in.Timezone, std::chrono::floor<std::chrono::seconds>(local.Now.utc));
    if (!i)
      add("Часовой пояс компьютера", utc(c), "info");
    else if (*i == c)
      add("Часовой пояс компьютера", utc(c) + " — совпадает", "ok");
    else
      add("Часовой пояс компьютера", base::Sprintf("%s, у IP %s — не совпадает", utc(c), utc(*i)), "warn", -10);
  }
  add("Язык системы", orBlank(local.Locale), "info");

  // 17-19: leaks.
  if (!in.IPv6.empty())
    add("Внешний IPv6", in.IPv6 + " — утечка мимо туннеля", "bad", -25);
  else
    add("Внешний IPv6", "нет", "ok");
  if (!in.DNS.empty())
    add("DNS-резолвер", trim(in.DNS + " " + paren(join(in.DNSOwner, in.DNSGeo))), "info");
  else
    add("DNS-резолвер", "не определён", "info");
  // Country names are compared case-insensitively, and only when both are known. A mismatch costs
  // 10.
  if (!in.DNSGeo.empty() && !in.Country.empty()) {
    if (lower(in.DNSGeo) == lower(in.Country))
      add("DNS в той же стране, что IP", "да", "ok");
    else
      add("DNS в той же стране, что IP", "нет: " + in.DNSGeo + " — возможна утечка DNS", "warn", -10);
  } else {
    add("DNS в той же стране, что IP", "нет данных", "info");
  }

  // 20-24: this program.
  if (!local.Tunnel.empty())
    add("Туннель QUARN VPN", "включён: " + local.Tunnel, "ok");
  else
    add("Туннель QUARN VPN", "выключен", "info");
  // An empty IP never counts as one of the user's servers.
  if (!in.IP.empty() && std::find(local.Servers.begin(), local.Servers.end(), in.IP) != local.Servers.end())
    add("IP — ваш сервер", "да", "ok");
  else
    add("IP — ваш сервер", "нет", "info");
  add("Задержка ответа сервиса", base::Sprintf("%d мс", in.LatencyMS), "info");
  // Protection that is off shows "warn" but costs nothing.
  add("Защита", local.Protect ? "включена" : "выключена", local.Protect ? "ok" : "warn");
  add("Защищаемые программы", std::to_string(local.Protected), "info");

  // 25: the rating.
  int score = 100;
  // The rating row is added after this sum. For example, hosting (-15), proxy "yes" (-15) and Risk
  // 70 (-35) give 35, which is "bad". All penalties together reach -150, so the clamp is needed.
  for (const auto& r : rows) score += r.Effect;
  int rating = std::clamp(score, 0, 100);
  add("Рейтинг IP (0–100)", std::to_string(rating), ratingStatus(rating));
  return Analysis{std::move(rows), rating};
}

}  // namespace ipinfo
