// The protection guard's decision from a snapshot of what it looks at: the
// status and sentence, what happens to the protected programs, the alerts,
// and the filters wanted in the same situation, case by case.
#include <gtest/gtest.h>

#include "app/guard_decision.hpp"
#include "base/strings.hpp"

namespace {

using app::FreezeAction;
using namespace std::chrono_literals;

constexpr const char* kApproved = "203.0.113.5";
constexpr const char* kOther = "198.51.100.7";
constexpr const char* kChrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// Seconds from the moment of the evaluation.
base::Time at(int sec) {
  return base::Time::FromUnixNanos((1'800'000'000LL + sec) * 1'000'000'000LL, 3 * 3600);
}

// One situation, described the way the user would: every field a fact the
// guard or the filters look at.
struct World {
  bool protect = true;
  std::string approved = kApproved;
  std::string ip = kApproved;  // "": unknown (no check yet, or the last one failed)
  bool vpn = false;            // the VPN is wanted
  std::string tunnelFail;      // the tunnel watch found the tunnel gone
  std::string suspect;         // a route change or the VPN switched off
  bool frozen = false;         // programs are frozen now
  int stableAgo = -1;          // seconds since the stable period began; -1: not begun
  bool down = false;           // the application is going
  std::string prev;            // the status before; "": first evaluation
  bool sound = true;
  bool killSwitch = false;
  bool coreGuardsDNS = false;
};

app::GuardInputs guardInputs(const World& w) {
  app::GuardInputs in;
  in.Protect = w.protect;
  in.ApprovedIP = w.approved;
  in.Sound = w.sound;
  in.Apps = {kChrome};
  in.IP.IP = w.ip;
  if (!w.ip.empty()) {
    in.IP.Country = "Netherlands";
    in.IP.CountryCode = "NL";
  }
  in.Locale = "ru-RU";
  in.TunnelFail = w.tunnelFail;
  in.Suspect = w.suspect;
  in.PrevStatus = w.prev;
  in.FrozenNow = w.frozen;
  if (w.frozen) in.Frozen = std::map<std::string, int>{{"chrome.exe", 2}};
  in.StableSince = w.stableAgo < 0 ? base::Time{} : at(-w.stableAgo);
  in.Stable = 15s;
  in.Now = at(0);
  in.Down = w.down;
  return in;
}

// The core runs while the VPN is wanted and the tunnel has not failed.
app::FilterInputs filterInputs(const World& w) {
  bool running = w.vpn && w.tunnelFail.empty();
  app::FilterInputs in;
  in.VPNWanted = w.vpn;
  if (running) in.Tunnels = {7};
  in.Protect = w.protect;
  in.Apps = {kChrome};
  in.KillSwitch = w.killSwitch;
  in.CoreRunning = running;
  in.CorePID = running ? 4242 : 0;
  in.Core = running ? "C:\\QUARN\\xray.exe" : "";
  in.CoreGuardsDNS = w.coreGuardsDNS;
  return in;
}

struct Want {
  std::string status;
  std::string text;
  FreezeAction action = FreezeAction::None;
  int stableAgo = -1;  // the stable start afterwards; -1: none
  bool due = false;
  std::string colour;
  std::string journal;  // the journal lines, "LEVEL text" joined by " | "
  // The filters.
  bool active = false;
  bool tunnel = false;
  bool apps = true;  // the protected program is in the Spec
  bool blockDNS = true;
  bool killSwitch = false;
  bool core = false;  // the running core is permitted
};

std::string lines(const std::vector<app::JournalLine>& js) {
  std::vector<std::string> out;
  for (const auto& j : js) out.push_back(j.Level + " " + j.Text);
  return base::Join(out, " | ");
}

std::string actionName(FreezeAction a) {
  switch (a) {
    case FreezeAction::None: return "none";
    case FreezeAction::Freeze: return "freeze";
    case FreezeAction::StartStable: return "start stable";
    case FreezeAction::ResumeAll: return "resume all";
  }
  return "?";
}

const char* kMismatch = "Внимание! Видимый IP 198.51.100.7 не совпадает с согласованным 203.0.113.5";
const char* kUnknown = "Внимание! Видимый IP не определён";
const char* kNotApproved = "Внимание! IP не одобрен — одобрите его на вкладке «Анализ IP»";
const char* kTunnelFailed = "Внимание! Сбой VPN: туннель остановился";
const char* kStableLine = "INFO Видимый IP снова согласован — разморозка через 15 с, после повторной проверки";

TEST(GuardDecision, Table) {
  struct Case {
    const char* name;
    World w;
    Want want;
  } cases[] = {
      {"approved IP, VPN not wanted", {}, {.status = "on", .text = "Защита включена", .colour = "green"}},
      {"approved IP through the tunnel",
       {.vpn = true},
       {.status = "on", .text = "Защита включена", .colour = "green", .active = true, .tunnel = true, .core = true}},
      {"a core that blocks outside DNS itself",
       {.vpn = true, .coreGuardsDNS = true},
       {.status = "on",
        .text = "Защита включена",
        .colour = "green",
        .active = true,
        .tunnel = true,
        .blockDNS = false,
        .core = true}},
      {"another IP freezes",
       {.ip = kOther},
       {.status = "alert", .text = kMismatch, .action = FreezeAction::Freeze, .colour = "yellow"}},
      {"unknown IP (the check failed) freezes",
       {.ip = ""},
       {.status = "alert", .text = kUnknown, .action = FreezeAction::Freeze, .colour = "yellow"}},
      {"no approved IP yet: alert without freezing",
       {.approved = "", .ip = kOther},
       {.status = "alert", .text = kNotApproved, .colour = "yellow"}},
      // Leaks: the tunnel is gone while the VPN is wanted. The programs freeze
      // and the filters stay active without a tunnel to pass through.
      {"tunnel failed while wanted: freeze, filters block",
       {.vpn = true, .tunnelFail = "туннель остановился"},
       {.status = "alert", .text = kTunnelFailed, .action = FreezeAction::Freeze, .colour = "yellow", .active = true}},
      {"tunnel failed with the kill switch",
       {.vpn = true, .tunnelFail = "туннель остановился", .killSwitch = true},
       {.status = "alert",
        .text = kTunnelFailed,
        .action = FreezeAction::Freeze,
        .colour = "yellow",
        .active = true,
        .killSwitch = true}},
      {"tunnel failure comes before another IP",
       {.ip = kOther, .vpn = true, .tunnelFail = "туннель остановился"},
       {.status = "alert", .text = kTunnelFailed, .action = FreezeAction::Freeze, .colour = "yellow", .active = true}},
      {"tunnel failed, IP never approved: no freeze, the filters still block",
       {.approved = "", .vpn = true, .tunnelFail = "туннель остановился"},
       {.status = "alert", .text = kNotApproved, .colour = "yellow", .active = true}},
      {"route changed: freeze until the IP is checked",
       {.suspect = "изменилась сеть"},
       {.status = "alert",
        .text = "Внимание! изменилась сеть — проверяю IP",
        .action = FreezeAction::Freeze,
        .colour = "yellow"}},
      {"VPN switched off: freeze until the IP is checked",
       {.suspect = "VPN выключен"},
       {.status = "alert",
        .text = "Внимание! VPN выключен — проверяю IP",
        .action = FreezeAction::Freeze,
        .colour = "yellow"}},
      {"a reason to check comes before an unknown IP",
       {.ip = "", .suspect = "изменилась сеть"},
       {.status = "alert",
        .text = "Внимание! изменилась сеть — проверяю IP",
        .action = FreezeAction::Freeze,
        .colour = "yellow"}},
      {"protection off: nothing frozen, no programs in the filters",
       {.protect = false, .ip = kOther, .vpn = true},
       {.status = "off",
        .text = "Защита выключена",
        .colour = "red",
        .active = true,
        .tunnel = true,
        .apps = false,
        .core = true}},
      {"protection off while frozen: everything resumed",
       {.protect = false, .frozen = true, .stableAgo = 5},
       {.status = "off", .text = "Защита выключена", .action = FreezeAction::ResumeAll, .colour = "red", .apps = false}},
      {"frozen, approved IP again: the stable period begins",
       {.frozen = true},
       {.status = "on",
        .text = "Защита включена",
        .action = FreezeAction::StartStable,
        .stableAgo = 0,
        .colour = "yellow",
        .journal = kStableLine}},
      {"frozen, stable period under way",
       {.frozen = true, .stableAgo = 14},
       {.status = "on", .text = "Защита включена", .stableAgo = 14, .colour = "yellow"}},
      {"frozen, stable period just over: the confirming check is due",
       {.frozen = true, .stableAgo = 15},
       {.status = "on", .text = "Защита включена", .stableAgo = 15, .due = true, .colour = "yellow"}},
      {"frozen, another IP during the stable period: it starts over",
       {.ip = kOther, .frozen = true, .stableAgo = 20},
       {.status = "alert", .text = kMismatch, .action = FreezeAction::Freeze, .colour = "yellow"}},
      {"frozen, IP not approved: the stable period begins all the same",
       {.approved = "", .frozen = true},
       {.status = "alert",
        .text = kNotApproved,
        .action = FreezeAction::StartStable,
        .stableAgo = 0,
        .colour = "yellow",
        .journal = kStableLine}},
      {"going: another IP freezes nothing",
       {.ip = kOther, .down = true},
       {.status = "alert", .text = kMismatch, .colour = "yellow"}},
      {"going, protection off while frozen: nothing resumed, the stable start kept",
       {.protect = false, .frozen = true, .stableAgo = 5, .down = true},
       {.status = "off", .text = "Защита выключена", .stableAgo = 5, .colour = "red", .apps = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = guardInputs(c.w);
    auto v = app::Evaluate(in);
    EXPECT_EQ(v.Status, c.want.status);
    EXPECT_EQ(v.Text, c.want.text);
    EXPECT_EQ(actionName(v.Action), actionName(c.want.action));
    EXPECT_EQ(v.FreezeApps, v.Action == FreezeAction::Freeze ? std::vector<std::string>{kChrome}
                                                              : std::vector<std::string>{});
    EXPECT_EQ(v.StableSince.UnixNanos(), c.want.stableAgo < 0 ? 0 : at(-c.want.stableAgo).UnixNanos());
    EXPECT_EQ(v.UnfreezeDue, c.want.due);
    EXPECT_EQ(v.Shield.first, c.want.colour);
    EXPECT_EQ(lines(v.Journal), c.want.journal);
    EXPECT_FALSE(v.Beep || v.Notify) << "a first evaluation alerts no one";
    // The frozen table goes with a resume and stays otherwise (a freeze
    // replaces it with the freezer's own afterwards).
    EXPECT_EQ(v.Frozen.has_value(), c.w.frozen && v.Action != FreezeAction::ResumeAll);

    auto s = app::WantFilters(filterInputs(c.w));
    EXPECT_EQ(s.Active, c.want.active);
    EXPECT_EQ(!s.Tunnels.empty(), c.want.tunnel);
    EXPECT_EQ(s.Apps, c.want.apps ? std::vector<std::string>{kChrome} : std::vector<std::string>{});
    EXPECT_EQ(s.BlockDNS, c.want.blockDNS);
    EXPECT_EQ(s.KillSwitch, c.want.killSwitch);
    EXPECT_EQ(s.CorePID != 0 || !s.Core.empty(), c.want.core);
  }
}

// A change of status is journaled once and an alert rings and shows a
// balloon; staying in a status or the first evaluation tells nothing.
TEST(GuardDecision, ChangesOfStatus) {
  struct Case {
    const char* name;
    World w;
    std::string journal;
    bool beep;
    bool notify;
  } cases[] = {
      {"on to alert", {.ip = kOther, .prev = "on"}, std::string("WARN ") + kMismatch, true, true},
      {"on to alert without sound", {.ip = kOther, .prev = "on", .sound = false}, std::string("WARN ") + kMismatch,
       false, true},
      {"off to alert", {.ip = "", .prev = "off"}, std::string("WARN ") + kUnknown, true, true},
      {"alert stays alert", {.ip = kOther, .prev = "alert"}, "", false, false},
      {"first evaluation", {.ip = kOther}, "", false, false},
      {"alert to on", {.prev = "alert"}, "INFO Защита включена, видимый IP 203.0.113.5 согласован", false, false},
      {"alert to on while frozen: the stable period first",
       {.frozen = true, .prev = "alert"},
       std::string(kStableLine) + " | INFO Защита включена, видимый IP 203.0.113.5 согласован", false, false},
      {"on to off", {.protect = false, .prev = "on"}, "INFO Защита выключена", false, false},
      {"going: still told", {.ip = kOther, .down = true, .prev = "on"}, std::string("WARN ") + kMismatch, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = app::Evaluate(guardInputs(c.w));
    EXPECT_EQ(lines(v.Journal), c.journal);
    EXPECT_EQ(v.Beep, c.beep);
    EXPECT_EQ(v.Notify, c.notify);
  }
}

// The shield's tip: an alert shows its sentence without the leading
// "Внимание! "; frozen programs on an approved IP are "восстановление связи".
TEST(GuardDecision, ShieldTips) {
  EXPECT_EQ(app::Evaluate(guardInputs({.ip = kOther})).Shield.second,
            "QUARN VPN — внимание! Видимый IP 198.51.100.7 не совпадает с согласованным 203.0.113.5");
  EXPECT_EQ(app::Evaluate(guardInputs({})).Shield.second, "QUARN VPN — защита включена");
  EXPECT_EQ(app::Evaluate(guardInputs({.frozen = true, .stableAgo = 3})).Shield.second,
            "QUARN VPN — восстановление связи");
  EXPECT_EQ(app::Evaluate(guardInputs({.protect = false})).Shield.second, "QUARN VPN — защита выключена");
}

// The analysis needs an address and, with a failed reputation check, its
// country; it judges the address against the approved IP of the inputs.
TEST(GuardDecision, Analysis) {
  auto row = [](const app::GuardVerdict& v, const std::string& name) -> std::string {
    for (const auto& r : v.Rows)
      if (r.Name == name) return r.Value;
    return "<no row>";
  };
  auto known = app::Evaluate(guardInputs({}));
  EXPECT_GE(known.Rating, 0);
  EXPECT_EQ(row(known, "Видимый IP согласован"), "да");
  EXPECT_EQ(row(app::Evaluate(guardInputs({.ip = kOther})), "Видимый IP согласован"), "нет — адрес изменился");

  auto unknown = app::Evaluate(guardInputs({.ip = ""}));
  EXPECT_EQ(unknown.Rating, -1);
  EXPECT_TRUE(unknown.Rows.empty());

  auto in = guardInputs({});
  in.IP.Risk = -1;
  in.IP.Country.clear();
  auto bare = app::Evaluate(in);
  EXPECT_EQ(bare.Rating, -1);
  EXPECT_TRUE(bare.Rows.empty());
  in.IP.Country = "Netherlands";  // a failed reputation check alone still analyses
  EXPECT_FALSE(app::Evaluate(in).Rows.empty());
}

TEST(GuardDecision, FrozenLine) {
  std::vector<winsys::Proc> added{{.PID = 10, .Path = "C:\\Apps\\chrome.exe"},
                                  {.PID = 11, .Path = "/usr/bin/foo"},
                                  {.PID = 12, .Path = "C:\\Other\\chrome.exe"}};
  EXPECT_EQ(app::FrozenLine(added), "Заморожено процессов: 3 (chrome.exe ×2, foo ×1)");
  EXPECT_EQ(app::FrozenLine({}), "");
}

}  // namespace
