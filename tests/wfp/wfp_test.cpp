// The Spec rules, the filter set's bookkeeping over a recording builder, and
// the WFP filter plan compared record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "wfp/plan.hpp"
#include "wfp/wfp.hpp"

using namespace wfp;

namespace {

// Fills the first five Spec fields in their declaration order (Active, Tunnels, Apps, BlockDNS,
// KillSwitch); the later fields, such as the core PID and core path used as sixth and seventh
// fields below, stay at their defaults.
Spec active(std::vector<uint64_t> tunnels, std::vector<std::string> apps = {}, bool dns = false, bool ks = false) {
  return Spec{true, std::move(tunnels), std::move(apps), dns, ks};
}

// The spec with forwarded IPv6 blocked outside the tunnel.
Spec fwd6(Spec s) {
  // The flag is set without normalising, so tests can check that Normalize or Plan drops it under
  // the kill switch.
  s.BlockForward6 = true;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Spec

TEST(SpecRules, Normalize) {
  // Each case pairs a raw Spec with the exact normalised Spec expected from it.
  struct Case {
    const char* name;
    Spec in, want;
  };
  // On Linux the order is bytewise: "/opt/Zed/b" sorts before "/opt/apps/a" because 'Z' (0x5A) is
  // below 'a' (0x61), and the two spellings of zed stay apart. An inactive Spec collapses to
  // Spec{} whatever else it holds, and the kill switch clears BlockForward6 because it already
  // covers forwarded IPv6.
  const std::vector<Case> cases = {
      {"inactive drops every field", Spec{false, {3, 1}, {"C:\\A.exe"}, true, true}, Spec{}},
      {"tunnels sorted and unique", active({9, 5, 9, 1, 5}), active({1, 5, 9})},
#ifdef _WIN32
      {"paths lower case, sorted, unique",
       active({}, {"C:\\Zed\\B.EXE", "c:\\zed\\b.exe", "C:\\Apps\\Браузер.exe", "c:\\apps\\a.exe"}),
       active({}, {"c:\\apps\\a.exe", "c:\\apps\\браузер.exe", "c:\\zed\\b.exe"})},
#else
      {"paths kept exact, sorted, unique",
       active({}, {"/opt/Zed/b", "/opt/zed/b", "/opt/Zed/b", "/opt/apps/a"}),
       active({}, {"/opt/Zed/b", "/opt/apps/a", "/opt/zed/b"})},
#endif
      {"flags kept", active({7}, {}, true, true), active({7}, {}, true, true)},
#ifdef _WIN32
      {"core kept, its path lower case", Spec{true, {}, {}, false, true, 4242, "C:\\Q\\Xray.EXE"},
       Spec{true, {}, {}, false, true, 4242, "c:\\q\\xray.exe"}},
#else
      {"core kept as it is", Spec{true, {}, {}, false, true, 4242, "/opt/Q/Xray"},
       Spec{true, {}, {}, false, true, 4242, "/opt/Q/Xray"}},
#endif
      {"inactive forgets the core", Spec{false, {}, {}, false, false, 4242, "c:\\xray.exe"}, Spec{}},
      {"inactive forgets forwarded IPv6", fwd6(Spec{false, {7}}), Spec{}},
      {"forwarded IPv6 kept", fwd6(active({7}, {}, true)), fwd6(active({7}, {}, true))},
      {"the kill switch covers forwarded IPv6", fwd6(active({7}, {}, false, true)), active({7}, {}, false, true)},
  };
  for (const auto& c : cases) {
    Spec got = c.in.Normalize();
    // Tunnels is checked separately as well, so a mismatch there shows its values; the message
    // prints both Apps lists because path order is the most likely cause of a difference.
    EXPECT_TRUE(got.Equal(c.want)) << c.name << ": " << base::Sprintf("%v %v", got.Apps, c.want.Apps);
    EXPECT_EQ(got.Tunnels, c.want.Tunnels) << c.name;
  }
}

// Equal is exact rather than semantic: order and case count, so callers must normalise before
// comparing.
TEST(SpecRules, EqualComparesEveryFieldInOrder) {
  const Spec base = active({1, 2}, {"a", "b"}, true, false);
  EXPECT_TRUE(base.Equal(base));
  EXPECT_TRUE(Spec{}.Equal(Spec{}));
  struct Case {
    const char* name;
    Spec other;
  };
  const std::vector<Case> differ = {
      {"active", Spec{false, {1, 2}, {"a", "b"}, true, false}},
      {"tunnel order", active({2, 1}, {"a", "b"}, true, false)},
      {"tunnel count", active({1}, {"a", "b"}, true, false)},
      {"app order", active({1, 2}, {"b", "a"}, true, false)},
      {"app case", active({1, 2}, {"A", "b"}, true, false)},
      {"block dns", active({1, 2}, {"a", "b"}, false, false)},
      {"kill switch", active({1, 2}, {"a", "b"}, true, true)},
      {"core process", Spec{true, {1, 2}, {"a", "b"}, true, false, 77}},
      {"core executable", Spec{true, {1, 2}, {"a", "b"}, true, false, 0, "x"}},
      {"forwarded IPv6", fwd6(base)},
  };
  // Both directions are checked, so an asymmetric Equal that only looks at the left side's fields
  // would fail.
  for (const auto& c : differ) {
    EXPECT_FALSE(base.Equal(c.other)) << c.name;
    EXPECT_FALSE(c.other.Equal(base)) << c.name;
  }
}

// An active Spec with a tunnel and no options describes as an empty string; the parts are joined
// with ", " in a fixed order, and the kill switch text replaces the forwarded IPv6 part.
TEST(SpecRules, Describe) {
  struct Case {
    Spec spec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Spec{}, "фильтров нет"},
      {Spec{false, {1}, {"a"}, true, true}, "фильтров нет"},
      {active({}), "туннель не поднят"},
      {active({4}), ""},
      {active({4}, {"a", "b", "c"}), "программ только через туннель: 3"},
      {active({4}, {}, true), "DNS только через туннель"},
      {active({4}, {}, false, true), "весь интернет только через туннель"},
      {fwd6(active({4})), "пересылаемый IPv6 только через туннель"},
      {fwd6(active({}, {}, true)), "туннель не поднят, DNS только через туннель, пересылаемый IPv6 только через туннель"},
      // The kill switch says it all.
      {fwd6(active({4}, {}, false, true)), "весь интернет только через туннель"},
      {fwd6(Spec{false, {4}}), "фильтров нет"},
      {active({}, {"a", "b"}, true, true),
       "туннель не поднят, программ только через туннель: 2, DNS только через туннель, весь интернет только через "
       "туннель"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.Describe(), c.want);
}

// ---------------------------------------------------------------------------
// Filters over a recording builder

namespace {

// Every session build and drop, in order ("build 1", "drop 1").
using Events = std::vector<std::string>;

// Writes "drop N" when destroyed, so the event list shows exactly when Filters releases a session
// relative to building the next.
class FakeSession : public Session {
 public:
  FakeSession(int id, Events& ev) : id(id), ev_(ev) {}
  ~FakeSession() override { ev_.push_back(base::Sprintf("drop %d", id)); }
  const int id;

 private:
  // A reference into the builder's event list, so the FakeBuilder must outlive every session it
  // hands out.
  Events& ev_;
};

// Records every builder call; the Filters under test must be destroyed before this object, because
// its lambda captures this and its sessions write into events.
struct FakeBuilder {
  Events events;
  // Every Spec passed to the builder, in call order; its size counts builder calls.
  std::vector<Spec> specs;           // the Spec of every call
  std::vector<int> currents;         // the session in place at every call (0: none)
  int next = 1;
  // What the next calls answer.
  bool fail = false;
  // When set, a successful call returns no session, which Filters must take as the current session
  // changed in place.
  bool inPlace = false;
  std::vector<std::string> unfilterable;

  // The lambda captures this, so a FakeBuilder must not be moved or copied after fn is taken.
  Builder fn() {
    return [this](const Spec& spec, Session* current) {
      specs.push_back(spec);
      // The cast holds because every session Filters passes back was made by this builder; ids
      // start at 1, so 0 unambiguously means no session.
      currents.push_back(current ? static_cast<FakeSession*>(current)->id : 0);
      BuildResult r;
      // The unfilterable list is set before the failure check, so it is reported on failure as
      // well (see FailedBuildKeepsTheOldFilters).
      r.value.unfilterable = unfilterable;
      if (fail) {
        r.err = base::Errorf("FwpmFilterAdd0 (loopback): %s", "отказ");
        return r;
      }
      if (inPlace) return r;
      int id = next++;
      events.push_back(base::Sprintf("build %d", id));
      r.value.session = std::make_unique<FakeSession>(id, events);
      return r;
    };
  }
};

}  // namespace

// Specs that normalise equal must not reach the builder a second time; an empty value on the
// second Apply means nothing was reported as unfilterable.
TEST(FiltersApply, SameSpecInOtherSpellingDoesNotRebuild) {
  FakeBuilder fb;
  Filters f(fb.fn());
#ifdef _WIN32
  auto applied1 = f.Apply(active({9, 5, 9}, {"C:\\Tools\\B.exe", "c:\\tools\\a.EXE"}, true));
  ASSERT_TRUE(applied1.ok());
  auto applied2 = f.Apply(active({5, 9, 5}, {"c:\\TOOLS\\A.exe", "C:\\tools\\b.exe", "c:\\tools\\b.exe"}, true));
  const Spec want = active({5, 9}, {"c:\\tools\\a.exe", "c:\\tools\\b.exe"}, true);
#else
  // Linux paths are exact: only order and repetition differ.
  auto applied1 = f.Apply(active({9, 5, 9}, {"/opt/tools/b", "/opt/tools/a"}, true));
  ASSERT_TRUE(applied1.ok());
  auto applied2 = f.Apply(active({5, 9, 5}, {"/opt/tools/a", "/opt/tools/b", "/opt/tools/b"}, true));
  const Spec want = active({5, 9}, {"/opt/tools/a", "/opt/tools/b"}, true);
#endif
  ASSERT_TRUE(applied2.ok());
  EXPECT_TRUE(applied2.value.empty());

  // Only the first Apply called the builder, and it received the normalised form with no session
  // in place.
  ASSERT_EQ(fb.specs.size(), 1u);
  EXPECT_TRUE(fb.specs[0].Equal(want)) << "the builder gets the normalised spec";
  EXPECT_EQ(fb.currents[0], 0);
  EXPECT_TRUE(f.Current().Equal(want));
  EXPECT_EQ(fb.events, (Events{"build 1"}));
}

// Deactivating never calls the builder: Filters drops the session itself and resets Current to
// Spec{}.
TEST(FiltersApply, InactiveDropsTheSession) {
  FakeBuilder fb;
  Filters f(fb.fn());
  // Inactive from the start: nothing to build or drop.
  ASSERT_TRUE(f.Apply(Spec{false, {1}, {"a"}, true, true}).ok());
  EXPECT_TRUE(fb.specs.empty());

  ASSERT_TRUE(f.Apply(active({1}, {}, false, true)).ok());
  auto applied = f.Apply(Spec{false, {1}, {}, false, true});
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(applied.value.empty());
  EXPECT_EQ(fb.events, (Events{"build 1", "drop 1"}));
  EXPECT_TRUE(f.Current().Equal(Spec{}));
  EXPECT_EQ(fb.specs.size(), 1u) << "inactive never calls the builder";

  // Active again: a fresh session.
  ASSERT_TRUE(f.Apply(active({1}, {}, false, true)).ok());
  EXPECT_EQ(fb.events, (Events{"build 1", "drop 1", "build 2"}));
}

// A failed build leaves the old session and Current untouched; the error and the unfilterable list
// are both returned to the caller.
TEST(FiltersApply, FailedBuildKeepsTheOldFilters) {
  FakeBuilder fb;
  Filters f(fb.fn());
  const Spec first = active({1}, {"c:\\a.exe"});
  ASSERT_TRUE(f.Apply(first).ok());

  fb.fail = true;
  fb.unfilterable = {"c:\\gone.exe"};
  auto applied = f.Apply(active({1, 2}, {"c:\\a.exe", "c:\\gone.exe"}, false, true));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.err->message(), "FwpmFilterAdd0 (loopback): отказ");
  EXPECT_EQ(applied.value, (std::vector<std::string>{"c:\\gone.exe"}));
  EXPECT_EQ(fb.events, (Events{"build 1"})) << "the old session stays";
  EXPECT_TRUE(f.Current().Equal(first));

  // The same failing wish is tried again, not taken as done.
  EXPECT_FALSE(f.Apply(active({2, 1}, {"c:\\gone.exe", "c:\\a.exe"}, false, true)).ok());
  // Three calls: the first build, the failed one, and its retry in another spelling. The
  // comparison is against what is in place, not against the last request, so a failed wish is
  // never cached as applied.
  EXPECT_EQ(fb.specs.size(), 3u);
  // Back to what is in place: nothing to do.
  EXPECT_TRUE(f.Apply(first).ok());
  EXPECT_EQ(fb.specs.size(), 3u);
}

// Filters is held in a unique_ptr so that destroying it can be observed while fb still exists.
TEST(FiltersApply, NewSessionIsCompleteBeforeTheOldGoes) {
  FakeBuilder fb;
  auto f = std::make_unique<Filters>(fb.fn());
  ASSERT_TRUE(f->Apply(active({1})).ok());
  fb.unfilterable = {"c:\\gone.exe"};
  auto applied = f->Apply(active({1}, {"c:\\gone.exe"}));
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied.value, (std::vector<std::string>{"c:\\gone.exe"})) << "a success still reports the unfilterable";
  // "build 2" before "drop 1": the new session is complete before the old one goes, so there is no
  // moment without filters.
  EXPECT_EQ(fb.events, (Events{"build 1", "build 2", "drop 1"}));
  EXPECT_EQ(fb.currents, (std::vector<int>{0, 1})) << "the builder sees the session in place";

  f.reset();
  EXPECT_EQ(fb.events, (Events{"build 1", "build 2", "drop 1", "drop 2"})) << "destroying the set drops its filters";
}

// When the builder returns no session, the existing one is kept but Current takes the new Spec.
TEST(FiltersApply, InPlaceUpdateKeepsTheSession) {
  FakeBuilder fb;
  Filters f(fb.fn());
  ASSERT_TRUE(f.Apply(active({1})).ok());
  fb.inPlace = true;
  const Spec changed = active({1, 2}, {}, true);
  ASSERT_TRUE(f.Apply(changed).ok());
  EXPECT_EQ(fb.events, (Events{"build 1"}));
  EXPECT_TRUE(f.Current().Equal(changed));
  EXPECT_EQ(fb.currents, (std::vector<int>{0, 1}));

  // The kept session is still the one that goes on deactivation.
  ASSERT_TRUE(f.Apply(Spec{}).ok());
  EXPECT_EQ(fb.events, (Events{"build 1", "drop 1"}));
}

// ---------------------------------------------------------------------------
// The WFP filter plan

namespace {

// The published identifiers, spelt out here on their own so that a wrong
// constant in the plan shows.
const std::map<std::string, std::string> kNames = {
    {"C38D57D1-05A7-4C33-904F-7FBCEEE60E82", "connect4"},
    {"E1CD9FE7-F4B5-4273-96C0-592E487B8650", "accept4"},
    {"4A72393B-319F-44BC-84C3-BA54DCB3B6B4", "connect6"},
    {"A3B42C97-9F04-4672-B87E-CEE9C483257F", "accept6"},
    {"D78E1E87-8644-4EA5-9437-D809ECEFC971", "app"},
    {"632CE23B-5167-435C-86D7-E903684AA80C", "flags"},
    {"3971EF2B-623E-4F9A-8CB1-6E79B806B9A7", "proto"},
    {"0C1BA1AF-5765-453F-AF22-A8F791AC775B", "lport"},
    {"C35A604D-D22B-4E1A-91B4-68F674EE674B", "rport"},
    {"B235AE9A-1D64-49B8-A44C-5FF3D9095045", "raddr"},
    {"4CD62A49-59C3-4969-B7F3-BDA5D32890A4", "if"},
    {"A82ACC24-4EE1-4EE1-B465-FD1D25CB10A4", "forward4"},
    {"7B964818-19C7-493A-B71F-832C3684D28C", "forward6"},
    {"AE96897E-2E94-4BC9-B313-B27EE80E574D", "saddr"},
    {"2D79133B-B390-45C6-8699-ACACEAAFED33", "daddr"},
    {"1076B8A5-6323-4C5E-9810-E8D3FC9E6136", "fwdif"},
};

// An unknown GUID renders as "?" plus its text, so a wrong constant in the plan shows up in the
// comparison instead of matching a name.
std::string nameOf(const Guid& g) {
  auto it = kNames.find(g.String());
  return it == kNames.end() ? "?" + g.String() : it->second;
}

// Renders eight 16-bit groups in lowercase hex without zero compression; the bytes fc,00 followed
// by zeros give "fc00:0:0:0:0:0:0:0".
std::string v6(const std::array<uint8_t, 16>& a) {
  std::string s;
  for (int i = 0; i < 16; i += 2) s += base::Sprintf(i ? ":%x" : "%x", a[i] << 8 | a[i + 1]);
  return s;
}

std::string v4(uint64_t host) {
  return base::Sprintf("%d.%d.%d.%d", host >> 24 & 255, host >> 16 & 255, host >> 8 & 255, host & 255);
}

// "proto=u8:17", "flags&=u32:0x1", "raddr=v4:10.0.0.0/255.0.0.0".
std::string render(const Condition& c) {
  // FlagsAllSet renders as "&=" to distinguish a bit test from an equality match on the same
  // field.
  std::string s = nameOf(c.field) + (c.match == Match::FlagsAllSet ? "&=" : "=");
  const Value& v = c.value;
  switch (v.kind) {
    case ValueKind::Uint8: return s + base::Sprintf("u8:%d", v.num);
    case ValueKind::Uint16: return s + base::Sprintf("u16:%d", v.num);
    // Uint32 values print in hex because they hold flags, as in kLoopback's 0x1; the 64-bit
    // interface values print in decimal.
    case ValueKind::Uint32: return s + base::Sprintf("u32:0x%x", v.num);
    case ValueKind::Uint64: return s + base::Sprintf("u64:%d", v.num);
    // AppID prints the identifier's index: 0 is the process itself, protected programs count from
    // 1, and the core follows them.
    case ValueKind::AppID: return s + base::Sprintf("id#%d", v.num);
    case ValueKind::V4AddrMask: return s + "v4:" + v4(v.num) + "/" + v4(v.mask);
    case ValueKind::V6AddrMask: return s + "v6:" + v6(v.addr6) + base::Sprintf("/%d", v.prefix);
    case ValueKind::Bytes16: return s + "b16:" + v6(v.addr6);
  }
  // Reached only for a kind missing from the switch, so an unrendered kind shows as "?" rather
  // than vanishing.
  return s + "?";
}

// "DHCP permit 12: proto=u8:17 lport=u16:68 rport=u16:67"
std::string render(const FilterRecord& f) {
  // Actions other than permit and block are printed in hex, so an unexpected action still appears
  // in the diff.
  std::string s = base::Sprintf("%s %s %d:", f.name,
                                f.action == kActionPermit  ? "permit"
                                : f.action == kActionBlock ? "block"
                                                           : base::Sprintf("0x%x", f.action),
                                f.weight);
  for (const auto& c : f.conditions) s += " " + render(c);
  return s;
}

// Layer name → its filters, in the order of the plan (a layer met twice shows
// as a second entry).
using Layers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Groups runs of consecutive records; a layer that reappears after another starts a new entry, so
// interleaved layers show up as extra entries rather than being merged.
Layers byLayer(const std::vector<FilterRecord>& plan) {
  Layers out;
  for (const auto& f : plan) {
    std::string layer = nameOf(f.layer);
    if (out.empty() || out.back().first != layer) out.push_back({layer, {}});
    out.back().second.push_back(render(f));
  }
  return out;
}

void expectLayers(const Layers& got, const Layers& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "layer " << i;
    const auto& g = got[i].second;
    const auto& w = want[i].second;
    for (size_t j = 0; j < std::max(g.size(), w.size()); ++j)
      EXPECT_EQ(j < g.size() ? g[j] : "<none>", j < w.size() ? w[j] : "<none>") << want[i].first << " #" << j;
  }
}

// The process's own identifier is 0 and gets the highest weight, 15; the expected plans list
// filters in descending weight: 15, 12, 8, 6, 4, 2.
const std::string kOwn = "своя программа permit 15: app=id#0";
const std::string kLoopback = "loopback permit 12: flags&=u32:0x1";
// UDP (17) from the DHCP client port 68 to the server port 67.
const std::string kDHCP = "DHCP permit 12: proto=u8:17 lport=u16:68 rport=u16:67";
// Protocol 58 is ICMPv6; the values are checked in the lport field with a single remote value of
// 0.
const std::string kND =
    "IPv6 ND permit 12: proto=u8:58 lport=u16:130 lport=u16:131 lport=u16:132 lport=u16:133 lport=u16:134 "
    "lport=u16:135 lport=u16:136 lport=u16:137 lport=u16:143 rport=u16:0";
// The outbound DHCPv6 permit is limited to the ff02::1:2 multicast group, while the inbound one
// below matches ports only.
const std::string kDHCP6Out = "DHCPv6 permit 12: proto=u8:17 lport=u16:546 rport=u16:547 raddr=b16:ff02:0:0:0:0:0:1:2";
const std::string kDHCP6In = "DHCPv6 permit 12: proto=u8:17 lport=u16:546 rport=u16:547";
// Has no conditions, so at weight 2 it blocks everything that no higher permit matched.
const std::string kAll = "весь интернет мимо туннеля block 2:";
// Forwarded IPv6 between local networks.
const std::string kFwdLocal6 =
    "локальная сеть permit 4: saddr=v6:fc00:0:0:0:0:0:0:0/7 saddr=v6:fe80:0:0:0:0:0:0:0/10 "
    "saddr=v6:ff00:0:0:0:0:0:0:0/8 daddr=v6:fc00:0:0:0:0:0:0:0/7 daddr=v6:fe80:0:0:0:0:0:0:0/10 "
    "daddr=v6:ff00:0:0:0:0:0:0:0/8";

}  // namespace

// Data1 takes the first group, Data2 and Data3 the next two, and Data4 the eight bytes of the last
// two groups; parsing ignores case, as the lowercase accept6 identifier shows.
TEST(FilterPlan, GuidTextMatchesTheSystemLayout) {
  constexpr Guid g = Guid::Parse("C38D57D1-05A7-4C33-904F-7FBCEEE60E82");
  EXPECT_EQ(g.Data1, 0xC38D57D1u);
  EXPECT_EQ(g.Data2, 0x05A7u);
  EXPECT_EQ(g.Data3, 0x4C33u);
  EXPECT_EQ(g.Data4, (std::array<uint8_t, 8>{0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}));
  EXPECT_EQ(g.String(), "C38D57D1-05A7-4C33-904F-7FBCEEE60E82");
  EXPECT_EQ(Guid::Parse("a3b42c97-9f04-4672-b87e-cee9c483257f"), kLayerRecvAcceptV6);
}

// With no tunnel and no switches, only the fixed permits remain on the four connect and accept
// layers, and there is no forwarding layer; each display name is the record name with a fixed
// prefix.
TEST(FilterPlan, NoTunnelNothingElseOnlyPermits) {
  auto plan = Plan(active({}), 0);
  expectLayers(byLayer(plan), {
                                  {"connect4", {kOwn, kLoopback, kDHCP}},
                                  {"accept4", {kOwn, kLoopback, kDHCP}},
                                  {"connect6", {kOwn, kLoopback, kND, kDHCP6Out}},
                                  {"accept6", {kOwn, kLoopback, kND, kDHCP6In}},
                              });
  for (const auto& f : plan) {
    EXPECT_EQ(f.action, kActionPermit) << f.name;
    EXPECT_EQ(f.DisplayName(), "QUARN VPN: " + f.name);
  }
}

// The second argument to Plan is how many protected programs got identifiers; with 1, only id#1
// appears, and c:\gone.exe gets none.
TEST(FilterPlan, FullSpec) {
  // Two tunnels, DNS and the kill switch; two protected programs of which only
  // one got an identifier.
  Spec spec = active({0x0006000000000001ull, 0x0083000000020000ull}, {"c:\\a.exe", "c:\\gone.exe"}, true, true);
  auto plan = Plan(spec, 1);

  // Interface values print in decimal: 0x0006000000000001 is 6×2^48+1 = 1688849860263937, and
  // 0x0083000000020000 is 131×2^48+0x20000 = 36873221949227008.
  const std::string tun1 = "через туннель permit 12: if=u64:1688849860263937";
  const std::string tun2 = "через туннель permit 12: if=u64:36873221949227008";
  // Covers both UDP and TCP on ports 53 and 853; it appears only on the connect layers, not the
  // accept layers.
  const std::string dns = "DNS мимо туннеля block 8: proto=u8:17 proto=u8:6 rport=u16:53 rport=u16:853";
  const std::string programs = "контролируемые программы мимо туннеля block 6: app=id#1";
  const std::string local4 =
      "локальная сеть permit 4: raddr=v4:10.0.0.0/255.0.0.0 raddr=v4:172.16.0.0/255.240.0.0 "
      "raddr=v4:192.168.0.0/255.255.0.0 raddr=v4:169.254.0.0/255.255.0.0 raddr=v4:224.0.0.0/240.0.0.0 "
      "raddr=v4:255.255.255.255/255.255.255.255";
  const std::string local6 =
      "локальная сеть permit 4: raddr=v6:fc00:0:0:0:0:0:0:0/7 raddr=v6:fe80:0:0:0:0:0:0:0/10 "
      "raddr=v6:ff00:0:0:0:0:0:0:0/8";
  const std::string all = "весь интернет мимо туннеля block 2:";
  // Forwarded traffic: out by a tunnel, in from it, local to local, nothing else.
  const std::string out1 = "через туннель permit 12: fwdif=u64:1688849860263937";
  const std::string in1 = "из туннеля permit 12: if=u64:1688849860263937";
  const std::string out2 = "через туннель permit 12: fwdif=u64:36873221949227008";
  const std::string in2 = "из туннеля permit 12: if=u64:36873221949227008";
  const std::string fwdLocal4 =
      "локальная сеть permit 4: saddr=v4:10.0.0.0/255.0.0.0 saddr=v4:172.16.0.0/255.240.0.0 "
      "saddr=v4:192.168.0.0/255.255.0.0 saddr=v4:169.254.0.0/255.255.0.0 saddr=v4:224.0.0.0/240.0.0.0 "
      "saddr=v4:255.255.255.255/255.255.255.255 daddr=v4:10.0.0.0/255.0.0.0 daddr=v4:172.16.0.0/255.240.0.0 "
      "daddr=v4:192.168.0.0/255.255.0.0 daddr=v4:169.254.0.0/255.255.0.0 daddr=v4:224.0.0.0/240.0.0.0 "
      "daddr=v4:255.255.255.255/255.255.255.255";
  const std::string& fwdLocal6 = kFwdLocal6;

  expectLayers(byLayer(plan), {
                                  {"connect4", {kOwn, kLoopback, kDHCP, tun1, tun2, dns, programs, local4, all}},
                                  {"accept4", {kOwn, kLoopback, kDHCP, tun1, tun2, programs, local4, all}},
                                  {"connect6", {kOwn, kLoopback, kND, kDHCP6Out, tun1, tun2, dns, programs, local6, all}},
                                  {"accept6", {kOwn, kLoopback, kND, kDHCP6In, tun1, tun2, programs, local6, all}},
                                  {"forward4", {out1, in1, out2, in2, fwdLocal4, all}},
                                  {"forward6", {out1, in1, out2, in2, fwdLocal6, all}},
                              });
  // Without the kill switch forwarded traffic is not judged.
  spec.KillSwitch = false;
  // Without the kill switch and without BlockForward6 there is no forwarding layer at all.
  for (const auto& f : Plan(spec, 1)) EXPECT_TRUE(f.layer != kLayerForwardV4 && f.layer != kLayerForwardV6) << f.name;
}

// Without the kill switch, forwarded IPv6 alone: through a tunnel, between
// local networks, or not at all; the other layers as they were.
TEST(FilterPlan, ForwardedIPv6WithoutTheKillSwitch) {
  struct Case {
    const char* name;
    std::vector<uint64_t> tunnels;
    std::vector<std::string> forward6;
  };
  const std::vector<Case> cases = {
      {"two tunnels", {7, 0x0006000000000001ull},
       {"через туннель permit 12: fwdif=u64:7", "из туннеля permit 12: if=u64:7",
        "через туннель permit 12: fwdif=u64:1688849860263937", "из туннеля permit 12: if=u64:1688849860263937",
        kFwdLocal6, kAll}},
      {"no tunnel", {}, {kFwdLocal6, kAll}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec without = active(c.tunnels, {"c:\\a.exe"}, true);
    // The expected plan is built from Plan without the flag and asserted to have the four socket
    // layers, so adding the flag may add only the forward6 layer.
    Layers want = byLayer(Plan(without, 1));
    ASSERT_EQ(want.size(), 4u);
    want.push_back({"forward6", c.forward6});
    expectLayers(byLayer(Plan(fwd6(without), 1)), want);
  }
  // Under the kill switch the plan is the kill switch's, both forwarding
  // layers and nothing more.
  Spec ks = active({7}, {}, true, true);
  auto plan = Plan(ks, 0);
  // Plan is called directly, without Normalize, so Plan itself must ignore BlockForward6 under the
  // kill switch.
  EXPECT_EQ(Plan(fwd6(ks), 0), plan);
  // Four on each forwarding layer: the tunnel's out and in permits, the local permit, and the
  // final block.
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const FilterRecord& f) { return f.layer == kLayerForwardV4; }), 4);
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const FilterRecord& f) { return f.layer == kLayerForwardV6; }), 4);
}

// The third argument to Plan says whether the core got an identifier; it takes the index after the
// protected programs, here 2.
TEST(FilterPlan, ProxyCorePassesLikeTheProgram) {
  // One protected program identified (1), the core after it (2).
  Spec spec = active({}, {"c:\\a.exe"}, false, true);
  spec.Core = "c:\\q\\xray.exe";
  auto plan = Plan(spec, 1, true);
  const std::string core = "ядро прокси permit 15: app=id#2";
  const std::string programs = "контролируемые программы мимо туннеля block 6: app=id#1";
  for (const auto& [layer, filters] : byLayer(plan)) {
    // The forwarding layers carry no application conditions, so the core and program filters are
    // checked only on the socket layers.
    if (layer.rfind("forward", 0) == 0) continue;  // no programs there
    ASSERT_GE(filters.size(), 2u) << layer;
    EXPECT_EQ(filters[0], kOwn) << layer;
    EXPECT_EQ(filters[1], core) << layer;
    EXPECT_EQ(std::count(filters.begin(), filters.end(), programs), 1) << layer;
    EXPECT_EQ(filters.back(), "весь интернет мимо туннеля block 2:") << layer;
  }
  // No identifier, no permit.
  for (const auto& f : Plan(spec, 1, false)) EXPECT_NE(f.name, "ядро прокси");
}

// The first three connect4 filters (own program, loopback, DHCP) are always present, so only the
// names after them are compared.
TEST(FilterPlan, OptionalFiltersFollowTheirSwitches) {
  struct Case {
    const char* name;
    Spec spec;
    size_t ids;
    std::vector<std::string> connect4;  // the names on the first layer after the fixed three
  };
  // With 0 identifiers there is no programs block at all, even though Apps is not empty; without a
  // tunnel the kill switch adds only the local permit and the final block.
  const std::vector<Case> cases = {
      {"dns only", active({}, {}, true), 0, {"DNS мимо туннеля"}},
      {"programs none identified", active({3}, {"c:\\gone.exe"}), 0, {"через туннель"}},
      {"three identified", active({3}, {"a", "b", "c"}), 3, {"через туннель", "контролируемые программы мимо туннеля"}},
      {"kill switch without tunnel", active({}, {}, false, true), 0, {"локальная сеть", "весь интернет мимо туннеля"}},
  };
  for (const auto& c : cases) {
    auto plan = Plan(c.spec, c.ids);
    std::vector<std::string> names;
    for (const auto& f : plan)
      if (f.layer == kLayerConnectV4) names.push_back(f.name);
    ASSERT_GE(names.size(), 3u) << c.name;
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()), c.connect4) << c.name;
    for (const auto& f : plan) {
      // The programs block carries one app condition per identifier, numbered 1 to ids in order.
      if (f.name == "контролируемые программы мимо туннеля") {
        ASSERT_EQ(f.conditions.size(), c.ids) << c.name;
        for (size_t i = 0; i < c.ids; ++i) EXPECT_EQ(f.conditions[i].value.num, i + 1) << c.name;
      }
    }
  }
}
