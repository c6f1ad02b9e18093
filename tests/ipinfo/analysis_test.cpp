// The analysis rows and the rating arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ipinfo/ipinfo.hpp"

namespace {

// A is the visible address of the clean case; B serves as the second address wherever votes
// disagree, a second server is listed or the approved IP changes.
const std::string A = "203.0.113.7";
const std::string B = "198.51.100.9";

// 2024-01-15 12:00 UTC.
constexpr int64_t kWinterNoon = 1705320000;
// 2024-07-15 12:00 UTC.
constexpr int64_t kSummerNoon = 1721044800;

// Builds a time from whole Unix seconds and an offset in seconds east of UTC. The offset is what
// the computer's zone row shows, so at(kWinterNoon, 3600) reads as UTC+1:00.
base::Time at(int64_t unix, int32_t offset) { return base::Time::FromUnixNanos(unix * 1'000'000'000, offset); }

// A residential address in the computer's own zone, nothing to object to.
ipinfo::Info clean() {
  // Every member is chosen so that no row costs points: four of four votes, Residential, no proxy,
  // risk 0, no IPv6. The DNS country "germany" still matches "Germany", so that comparison ignores
  // case. Each rating case starts from this and changes only what it tests.
  ipinfo::Info i;
  i.IP = A;
  i.Votes = {{A, 4}};
  i.Services = 4;
  i.LatencyMS = 123;
  i.Country = "Germany";
  i.CountryCode = "DE";
  i.CountryRU = "Германия";
  i.Region = "Hesse";
  i.City = "Frankfurt am Main";
  i.Provider = "Home ISP";
  i.ASN = "AS64500";
  i.Hostname = "p5b0c1d2e.dip0.t-ipconnect.de";
  i.Timezone = "Europe/Berlin";
  i.NetType = "Residential";
  i.Proxy = "no";
  i.Risk = 0;
  i.DNS = "198.51.100.53";
  i.DNSGeo = "germany";
  i.DNSOwner = "Resolver Inc";
  return i;
}

// The computer's side of the clean case. UTC+1 in January matches Europe/Berlin, and the approved
// IP equals A. A is among the servers though not first, so the server row reads да whatever A's
// position in the list.
ipinfo::LocalInfo here() {
  ipinfo::LocalInfo l;
  l.Now = at(kWinterNoon, 3600);
  l.Locale = "ru-RU";
  l.Tunnel = "VLESS + REALITY";
  l.ApprovedIP = A;
  l.Servers = {B, A};
  l.Protected = 2;
  l.Protect = true;
  return l;
}

// One expected row. status is one of info, ok, warn or bad, and effect is the points the row takes
// from the rating, zero or negative. RatingCases leaves name empty and never compares it.
struct RowWant {
  const char* name;
  std::string value;
  const char* status;
  int effect;
};

}  // namespace

// Every effect is 0, so the rating stays at its start of 100 and the last row repeats it. The list
// also fixes the order of all 25 rows, which RatingCases relies on when it names rows by number.
TEST(Analyze, CleanAddressRatesFullMarksWithEveryRowInOrder) {
  auto [rows, rating] = ipinfo::Analyze(clean(), here(), "rep.quarn.test");
  EXPECT_EQ(rating, 100);
  const std::string risk = "Риск по базе rep.quarn.test (0–100)";
  std::vector<RowWant> want = {
      {"Видимый IP", A, "info", 0},
      {"Совпадение сервисов проверки", "совпали 4 из 4 сервисов", "ok", 0},
      {"Согласованный IP", A, "info", 0},
      {"Видимый IP согласован", "да", "ok", 0},
      {"Страна", "Germany (DE)", "info", 0},
      {"Регион, город", "Hesse, Frankfurt am Main", "info", 0},
      {"Провайдер", "Home ISP", "info", 0},
      {"Автономная система (ASN)", "AS64500", "info", 0},
      {"Тип сети", "Residential — как у домашнего или мобильного пользователя", "ok", 0},
      {"Признак прокси / VPN в базах", "нет", "ok", 0},
      {risk.c_str(), "0", "ok", 0},
      {"Обратное имя (rDNS)", "p5b0c1d2e.dip0.t-ipconnect.de", "info", 0},
      {"Признаки сервера в имени", "нет", "ok", 0},
      {"Часовой пояс IP", "Europe/Berlin", "info", 0},
      {"Часовой пояс компьютера", "UTC+1:00 — совпадает", "ok", 0},
      {"Язык системы", "ru-RU", "info", 0},
      {"Внешний IPv6", "нет", "ok", 0},
      {"DNS-резолвер", "198.51.100.53 (Resolver Inc, germany)", "info", 0},
      {"DNS в той же стране, что IP", "да", "ok", 0},
      {"Туннель QUARN VPN", "включён: VLESS + REALITY", "ok", 0},
      {"IP — ваш сервер", "да", "ok", 0},
      {"Задержка ответа сервиса", "123 мс", "info", 0},
      {"Защита", "включена", "ok", 0},
      {"Защищаемые программы", "2", "info", 0},
      {"Рейтинг IP (0–100)", "100", "ok", 0},
  };
  // Checking the count first keeps the loop below from indexing past a shorter result.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // The trace shows the 1-based row number, the same numbering the rating cases use.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(rows[i].Name, want[i].name);
    EXPECT_EQ(rows[i].Value, want[i].value);
    EXPECT_EQ(rows[i].Status, want[i].status);
    EXPECT_EQ(rows[i].Effect, want[i].effect);
  }
  // A row serialises with lower-case member names in this order.
  EXPECT_EQ(base::json::Marshal(rows[0]), R"({"name":"Видимый IP","value":"203.0.113.7","status":"info","effect":0})");
}

// The rating is 100 plus the row effects, clamped at 0. In the first case Hosting costs 15, the
// proxy flag 15 and risk 66 costs 33, giving 37. Risk costs half its value rounded down (1 → 0, 33
// → 16, 100 → 50), while its status goes from ok to warn to bad.
TEST(Analyze, RatingCases) {
  using Edit = std::function<void(ipinfo::Info&, ipinfo::LocalInfo&)>;
  struct Case {
    const char* name;
    Edit edit;
    int rating;
    const char* ratingStatus;
    std::vector<std::pair<int, RowWant>> rows;  // row number (1-based) and what it must show
  } cases[] = {
      {"data centre, proxy and risk 66",
       [](auto& i, auto&) {
         i.NetType = "Hosting";
         i.Proxy = "yes";
         i.Risk = 66;
       },
       37, "bad",
       {{9, {"", "Hosting — адрес дата-центра", "warn", -15}},
        {10, {"", "да", "bad", -15}},
        {11, {"", "66", "bad", -33}}}},
      {"risk 1 costs nothing", [](auto& i, auto&) { i.Risk = 1; }, 100, "ok", {{11, {"", "1", "ok", 0}}}},
      {"risk 33 is a warning", [](auto& i, auto&) { i.Risk = 33; }, 84, "ok", {{11, {"", "33", "warn", -16}}}},
      {"risk 100", [](auto& i, auto&) { i.Risk = 100; }, 50, "warn", {{11, {"", "100", "bad", -50}}}},
      {"services disagree",
       [](auto& i, auto&) { i.Votes = {{A, 3}, {B, 1}}; },
       80, "ok",
       {{2, {"", "сервисы расходятся: 198.51.100.9 ×1, 203.0.113.7 ×3", "bad", -20}}}},
      {"both markers: host comes first",
       [](auto& i, auto&) { i.Hostname = "Static-7.HOST.example.net"; },
       95, "ok",
       {{13, {"", "есть («host»)", "warn", -5}}}},
      {"IPv6 leak and foreign DNS",
       [](auto& i, auto&) {
         // An IPv6 address costs 25 and a resolver in another country costs 10, so 100 − 25 − 10 =
         // 65, which falls in the warn band.
         i.IPv6 = "2001:db8::5";
         i.DNSGeo = "Netherlands";
       },
       65, "warn",
       {{17, {"", "2001:db8::5 — утечка мимо туннеля", "bad", -25}},
        {18, {"", "198.51.100.53 (Resolver Inc, Netherlands)", "info", 0}},
        {19, {"", "нет: Netherlands — возможна утечка DNS", "warn", -10}}}},
      {"Moscow zone at three hours east",
       [](auto& i, auto& l) {
         // The IP zone's offset is taken at the computer's current instant. Moscow is UTC+3 in
         // July and matches. Berlin in the next case is UTC+2 in July, so it differs from a
         // computer at UTC+1 and costs 10.
         i.Timezone = "Europe/Moscow";
         l.Now = at(kSummerNoon, 10800);
       },
       100, "ok",
       {{15, {"", "UTC+3:00 — совпадает", "ok", 0}}}},
      {"Berlin in summer against a computer at UTC+1",
       [](auto&, auto& l) { l.Now = at(kSummerNoon, 3600); },
       90, "ok",
       {{15, {"", "UTC+1:00, у IP UTC+2:00 — не совпадает", "warn", -10}}}},
      {"west of UTC with half hours",
       [](auto& i, auto& l) {
         // In January this zone is UTC−3:30, which is −12600 seconds, and a negative half-hour
         // offset prints as UTC-3:30.
         i.Timezone = "America/St_Johns";
         l.Now = at(kWinterNoon, -12600);
       },
       100, "ok",
       {{15, {"", "UTC-3:30 — совпадает", "ok", 0}}}},
      {"an unknown zone",
       [](auto& i, auto&) { i.Timezone = "Mars/Olympus_Mons"; },
       100, "ok",
       {{14, {"", "Mars/Olympus_Mons", "info", 0}}, {15, {"", "UTC+1:00", "info", 0}}}},
      {"another network type", [](auto& i, auto&) { i.NetType = "Business"; }, 97, "ok",
       {{9, {"", "Business", "info", -3}}}},
      {"a wireless network", [](auto& i, auto&) { i.NetType = "Wireless"; }, 100, "ok",
       {{9, {"", "Wireless — как у домашнего или мобильного пользователя", "ok", 0}}}},
      {"no reputation",
       [](auto& i, auto&) {
         // Risk −1 means no score: the risk row reads нет данных with RepErr in brackets. Empty
         // Proxy and NetType show нет данных as well, and none of these costs points.
         i.Risk = -1;
         i.RepErr = "HTTP 500";
         i.Proxy = "";
         i.NetType = "";
       },
       100, "ok",
       {{9, {"", "нет данных", "info", 0}}, {10, {"", "нет данных", "info", 0}}, {11, {"", "нет данных (HTTP 500)", "info", 0}}}},
      {"warnings without points",
       [](auto&, auto& l) {
         // These make rows 4 and 23 warnings, yet the rating stays 100. A warn or bad status alone
         // costs nothing, as the next case shows with a bad row whose effect is 0.
         l.ApprovedIP = "";
         l.Protect = false;
         l.Tunnel = "";
         l.Servers.clear();
       },
       100, "ok",
       {{3, {"", "—", "info", 0}},
        {4, {"", "IP ещё не одобрен", "warn", 0}},
        {20, {"", "выключен", "info", 0}},
        {21, {"", "нет", "info", 0}},
        {23, {"", "выключена", "warn", 0}}}},
      {"the address changed", [](auto&, auto& l) { l.ApprovedIP = B; }, 100, "ok",
       {{4, {"", "нет — адрес изменился", "bad", 0}}}},
      {"nothing known",
       [](auto& i, auto& l) {
         // Resetting Info leaves every text empty, and Risk −1 marks no score. Missing texts show
         // as —, no votes show as нет ответа with ok status, and the rating stays 100.
         i = ipinfo::Info{};
         i.Risk = -1;
         l.Locale = "";
       },
       100, "ok",
       {{1, {"", "—", "info", 0}},
        {2, {"", "нет ответа", "ok", 0}},
        {5, {"", "—", "info", 0}},
        {6, {"", "—", "info", 0}},
        {12, {"", "—", "info", 0}},
        {13, {"", "нет", "ok", 0}},
        {16, {"", "—", "info", 0}},
        {18, {"", "не определён", "info", 0}},
        {19, {"", "нет данных", "info", 0}},
        {21, {"", "нет", "info", 0}},
        {22, {"", "0 мс", "info", 0}}}},
      {"country code alone, region alone",
       [](auto& i, auto&) {
         // With Country empty the country row shows only the bracketed code, and with City empty
         // the place row shows only the region. An empty DNS address makes row 19 нет данных.
         i.Country = "";
         i.City = "";
         i.DNS = "";
       },
       100, "ok",
       {{5, {"", "(DE)", "info", 0}}, {6, {"", "Hesse", "info", 0}}, {19, {"", "нет данных", "info", 0}}}},
      {"a score below zero is clamped",
       [](auto& i, auto&) {
         // The penalties add up to well over 100: 20 for the split vote, 15 for the proxy flag, 50
         // for risk 100, 25 for IPv6, and 10 each for the zone and the DNS country, among others.
         // The rating is clamped at 0 rather than going negative.
         i.Votes = {{A, 2}, {B, 2}};
         i.NetType = "hosting";
         i.Proxy = "yes";
         i.Risk = 100;
         i.Hostname = "vps-1.example";
         i.Timezone = "Asia/Tokyo";
         i.IPv6 = "2001:db8::5";
         i.DNSGeo = "Japan";
       },
       0, "bad",
       {{25, {"", "0", "bad", 0}}}},
  };
  // Every case starts again from fresh clean inputs, so no edit leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipinfo::Info info = clean();
    ipinfo::LocalInfo local = here();
    c.edit(info, local);
    // The risk row's name carries this domain, but names are not compared in this test.
    auto [rows, rating] = ipinfo::Analyze(info, local, ipinfo::DefaultServices().reputationDomain);
    // All 25 rows appear in every case, whatever is missing, so the row numbers in the cases stay
    // valid.
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rating, c.rating);
    // Row 25 always repeats the rating as text.
    EXPECT_EQ(rows[24].Value, std::to_string(c.rating));
    EXPECT_EQ(rows[24].Status, c.ratingStatus);
    for (const auto& [n, want] : c.rows) {
      SCOPED_TRACE(n);
      EXPECT_EQ(rows[n - 1].Value, want.value);
      EXPECT_EQ(rows[n - 1].Status, want.status);
      EXPECT_EQ(rows[n - 1].Effect, want.effect);
    }
  }
}

// utc prints hours unpadded and minutes as two digits, keeping the sign for zero, so 20700 s (5 h
// 45 min) prints as UTC+5:45. join drops empty parts and collapses equal ones, and paren brackets
// only non-empty text. ratingStatus gives ok from 75 up, warn from 45 to 74, and bad below 45.
TEST(Analyze, SmallFunctions) {
  EXPECT_EQ(ipinfo::utc(10800), "UTC+3:00");
  EXPECT_EQ(ipinfo::utc(-12600), "UTC-3:30");
  EXPECT_EQ(ipinfo::utc(0), "UTC+0:00");
  EXPECT_EQ(ipinfo::utc(20700), "UTC+5:45");
  EXPECT_EQ(ipinfo::utc(-36000), "UTC-10:00");

  EXPECT_EQ(ipinfo::join("", "b"), "b");
  EXPECT_EQ(ipinfo::join("a", ""), "a");
  EXPECT_EQ(ipinfo::join("a", "a"), "a");
  EXPECT_EQ(ipinfo::join("a", "b"), "a, b");
  EXPECT_EQ(ipinfo::join("", ""), "");

  EXPECT_EQ(ipinfo::paren(""), "");
  EXPECT_EQ(ipinfo::paren("DE"), "(DE)");

  EXPECT_EQ(ipinfo::ratingStatus(100), "ok");
  EXPECT_EQ(ipinfo::ratingStatus(75), "ok");
  EXPECT_EQ(ipinfo::ratingStatus(74), "warn");
  EXPECT_EQ(ipinfo::ratingStatus(45), "warn");
  EXPECT_EQ(ipinfo::ratingStatus(44), "bad");
  EXPECT_EQ(ipinfo::ratingStatus(0), "bad");
}
