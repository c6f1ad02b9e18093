// Windows: the WFP builder over a recording stand-in for fwpuclnt.dll (the
// filter engine itself does not run under Wine), and the adapter LUIDs from
// the system's IP helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/win_windows.hpp"
#include "wfp/fwp_windows.hpp"
#include "wfp/plan.hpp"
// After windows.h.
#include <iphlpapi.h>
#include <netioapi.h>

using namespace wfp;

namespace {

const HANDLE kEngine = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5151));
constexpr DWORD kErrFilterConflict = 0x80320009;  // FWP_E_ALREADY_EXISTS; any WFP code would do

// What the stand-in saw, and where it should fail.
struct Recorder {
  std::vector<std::string> events;
  DWORD authn = 0;
  std::wstring sessionName;
  UINT32 sessionFlags = 0;
  GUID sublayer{};
  std::wstring sublayerName;
  UINT16 sublayerWeight = 0;
  std::vector<FilterRecord> filters;      // decoded back from the system layout
  std::vector<FWP_BYTE_BLOB*> blobs;      // handed out, in order
  std::vector<std::string> appIdPaths;    // asked for, in order
  std::set<FWP_BYTE_BLOB*> freed;
  std::set<std::string> missing;          // paths without an identifier
  std::string failAt;                     // "open", "begin", "sublayer", "commit" or a filter name
  DWORD failCode = kErrFilterConflict;
};
// Global because the fake functions have fixed WINAPI signatures with no context argument; SetUp
// points it at the fixture's Recorder and TearDown clears it, so a fake called outside a fixture
// would dereference null.
Recorder* rec = nullptr;

// Converts to the plan's Guid so that recorded keys compare with Plan's records by Guid equality;
// Data4's eight bytes are copied in order.
Guid fromGUID(const GUID& g) {
  Guid out;
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  std::copy(std::begin(g.Data4), std::end(g.Data4), out.Data4.begin());
  return out;
}

// Returns failCode only when failAt names this step, otherwise 0 (success); each fake calls it
// after recording, so a failing call still shows in events.
DWORD fail(const std::string& what) { return rec->failAt == what ? rec->failCode : 0; }

DWORD WINAPI fakeOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* id, const FWPM_SESSION0* s,
                      HANDLE* h) {
  // A non-null server or identity is recorded as different text, so the exact "open" checks in the
  // tests require a local engine with the default identity.
  rec->events.push_back(server || id ? "open with server or identity" : "open");
  rec->authn = authn;
  rec->sessionName = s->displayData.name ? s->displayData.name : L"";
  rec->sessionFlags = s->flags;
  // The session fields are kept before failing, and the handle is left unset on failure.
  if (DWORD rc = fail("open")) return rc;
  *h = kEngine;
  return 0;
}
DWORD WINAPI fakeClose(HANDLE h) {
  rec->events.push_back(h == kEngine ? "close" : "close of a stranger");
  return 0;
}
DWORD WINAPI fakeBegin(HANDLE h, UINT32) {
  rec->events.push_back("begin");
  return fail("begin");
}
DWORD WINAPI fakeCommit(HANDLE h) {
  rec->events.push_back("commit");
  return fail("commit");
}
DWORD WINAPI fakeAbort(HANDLE h) {
  rec->events.push_back("abort");
  return 0;
}
// The sublayer key kept here is the one fakeFilter requires in every filter's subLayerKey.
DWORD WINAPI fakeSubLayer(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  rec->events.push_back(s->providerKey ? "sublayer with provider" : "sublayer");
  rec->sublayer = s->subLayerKey;
  rec->sublayerName = s->displayData.name;
  rec->sublayerWeight = s->weight;
  return fail("sublayer");
}

// The system layout read back into the plan's records.
DWORD WINAPI fakeFilter(HANDLE h, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64*) {
  // The prefix is checked and stripped so that the recorded name equals the plan's filter name,
  // e.g. "QUARN VPN: DHCP" becomes "DHCP".
  std::string name = base::Narrow(f->displayData.name);
  EXPECT_TRUE(base::HasPrefix(name, "QUARN VPN: ")) << name;
  name = name.substr(std::string("QUARN VPN: ").size());
  rec->events.push_back("filter " + name);
  EXPECT_EQ(std::memcmp(&f->subLayerKey, &rec->sublayer, sizeof(GUID)), 0) << name;
  EXPECT_EQ(f->weight.type, FWP_UINT8) << name;
  EXPECT_EQ(f->providerKey, nullptr) << name;
  EXPECT_EQ(f->flags, 0u) << name;
  // Built in the same shape as Plan's records so the tests compare them with ==; conditions are
  // appended below in the order given.
  FilterRecord r{name, fromGUID(f->layerKey), f->weight.uint8, f->action.type, {}};
  for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = f->filterCondition[i];
    // Any match type other than FLAGS_ALL_SET becomes Equal; the next line flags types that are
    // neither.
    Condition out{fromGUID(c.fieldKey), c.matchType == FWP_MATCH_FLAGS_ALL_SET ? Match::FlagsAllSet : Match::Equal, {}};
    EXPECT_TRUE(c.matchType == FWP_MATCH_EQUAL || c.matchType == FWP_MATCH_FLAGS_ALL_SET) << name;
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    Value& val = out.value;
    switch (v.type) {
      case FWP_UINT8: val = {.kind = ValueKind::Uint8, .num = v.uint8}; break;
      case FWP_UINT16: val = {.kind = ValueKind::Uint16, .num = v.uint16}; break;
      case FWP_UINT32: val = {.kind = ValueKind::Uint32, .num = v.uint32}; break;
      // In this union the 64-bit value is held by pointer, so it is dereferenced.
      case FWP_UINT64: val = {.kind = ValueKind::Uint64, .num = *v.uint64}; break;
      case FWP_BYTE_BLOB_TYPE: {
        // An identifier blob is turned into its position among handed-out blobs, so an AppID value
        // numbers lookups in call order: the program's own executable is asked first and gets 0,
        // the first protected program 1.
        auto it = std::find(rec->blobs.begin(), rec->blobs.end(), v.byteBlob);
        EXPECT_NE(it, rec->blobs.end()) << name << ": a blob the stand-in did not hand out";
        // A blob must still be alive when the filter that uses it is added.
        EXPECT_EQ(rec->freed.count(v.byteBlob), 0u) << name << ": identifier freed before use";
        val = {.kind = ValueKind::AppID, .num = static_cast<uint64_t>(it - rec->blobs.begin())};
        break;
      }
      case FWP_V4_ADDR_MASK: val = {.kind = ValueKind::V4AddrMask, .num = v.v4AddrMask->addr, .mask = v.v4AddrMask->mask}; break;
      case FWP_V6_ADDR_MASK:
        val = {.kind = ValueKind::V6AddrMask, .prefix = v.v6AddrMask->prefixLength};
        std::copy(std::begin(v.v6AddrMask->addr), std::end(v.v6AddrMask->addr), val.addr6.begin());
        break;
      case FWP_BYTE_ARRAY16_TYPE:
        val = {.kind = ValueKind::Bytes16};
        std::copy(std::begin(v.byteArray16->byteArray16), std::end(v.byteArray16->byteArray16), val.addr6.begin());
        break;
      default: ADD_FAILURE() << name << ": value type " << v.type;
    }
    r.conditions.push_back(out);
  }
  rec->filters.push_back(r);
  // The filter is recorded before failing, so a failing filter still appears in filters and as
  // "filter NAME" in events.
  return fail(name);
}

// Lookup is by exact string, so missing entries must be written as the builder passes them
// (lowercased by Normalize, except the own executable). Found paths get a fresh blob whose bytes
// are the path.
DWORD WINAPI fakeAppId(const wchar_t* file, FWP_BYTE_BLOB** id) {
  std::string path = base::Narrow(file);
  rec->appIdPaths.push_back(path);
  if (rec->missing.count(path)) return ERROR_FILE_NOT_FOUND;
  auto* b = new FWP_BYTE_BLOB{static_cast<UINT32>(path.size()), new UINT8[path.size()]};
  std::memcpy(b->data, path.data(), path.size());
  rec->blobs.push_back(b);
  *id = b;
  return 0;
}
// Takes the address of the pointer, frees the blob and its data and nulls the caller's pointer; a
// second free of the same blob fails the insert and is reported.
void WINAPI fakeFree(void** p) {
  auto* b = static_cast<FWP_BYTE_BLOB*>(*p);
  EXPECT_TRUE(rec->freed.insert(b).second) << "freed twice";
  delete[] b->data;
  delete b;
  *p = nullptr;
}

// Aggregate initialisation is positional, so this order must follow FwpApi's member order.
const FwpApi kFake{fakeOpen, fakeClose, fakeBegin, fakeCommit, fakeAbort, fakeSubLayer, fakeFilter, fakeAppId, fakeFree};

// Passed as the running program's path in mixed case; it reaches fakeAppId exactly as given.
const std::string kSelf = "C:\\Program Files\\QUARN VPN\\quarn-vpn.exe";

class WfpBuilder : public ::testing::Test {
 protected:
  // Tests that reset r with r = Recorder{} keep rec valid, since r's address does not change.
  void SetUp() override { rec = &r; }
  void TearDown() override {
    // Every blob handed out by fakeAppId must have reached fakeFree by the end of the test.
    EXPECT_EQ(r.freed.size(), r.blobs.size()) << "every identifier is released";
    rec = nullptr;
  }
  Recorder r;
};

}  // namespace

TEST_F(WfpBuilder, WholePlanInOneDynamicSession) {
  Spec spec = Spec{true,
                   {0x0006000000000007ull, 12},
                   {"c:\\tools\\a.exe", "C:\\Tools\\Gone.exe", "c:\\program files\\quarn vpn\\quarn-vpn.exe"},
                   true,
                   true}
                  .Normalize();
  // Given lowercased because Normalize lowercases the spec's paths before fakeAppId sees them.
  r.missing = {"c:\\tools\\gone.exe"};
  BuildResult b = buildWith(kFake, spec, kSelf);
  ASSERT_FALSE(b.err.has_value()) << b.err->message();
  ASSERT_NE(b.value.session, nullptr);
  // A protected program without an identifier is reported here instead of failing the build.
  EXPECT_EQ(b.value.unfilterable, (std::vector<std::string>{"c:\\tools\\gone.exe"}));

  EXPECT_EQ(r.authn, 10u);
  EXPECT_EQ(r.sessionName, L"QUARN VPN");
  EXPECT_EQ(r.sessionFlags, 1u);
  EXPECT_EQ(r.sublayerName, L"QUARN VPN");
  EXPECT_EQ(r.sublayerWeight, 0x8000);
  EXPECT_NE(fromGUID(r.sublayer), Guid{}) << "a fresh sublayer key";
  // Our own executable first; in the protected list it is passed over.
  EXPECT_EQ(r.appIdPaths, (std::vector<std::string>{kSelf, "c:\\tools\\a.exe", "c:\\tools\\gone.exe"}));

  // The filters arrive exactly as planned: identifier 0 is ours, 1 a.exe.
  auto plan = Plan(spec, 1);
  // Filters are compared one by one in order, so reordering the builder's adds breaks this test.
  ASSERT_EQ(r.filters.size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(r.filters[i], plan[i]) << i << " " << plan[i].name;

  // Expected: open, begin, sublayer, one event per filter, then commit, which gives 4 +
  // plan.size().
  ASSERT_GE(r.events.size(), 4u);
  EXPECT_EQ(r.events[0], "open");
  EXPECT_EQ(r.events[1], "begin");
  EXPECT_EQ(r.events[2], "sublayer");
  EXPECT_EQ(r.events.back(), "commit");
  EXPECT_EQ(r.events.size(), 4 + plan.size());

  // Destroying the session must close the engine handle and nothing more.
  b.value.session.reset();
  EXPECT_EQ(r.events.back(), "close") << "the session's filters go with its engine handle";
}

// Each case fails one step. Open failing leaves nothing to close, begin failing closes without
// abort, and any later failure aborts, then closes. Every blob is freed and no session is returned
// in every case.
TEST_F(WfpBuilder, AFailureLeavesNothingBehind) {
  struct Case {
    std::string failAt;
    std::string prefix;  // of the error text
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"open", "FwpmEngineOpen0: 0x80320009: ", {"open"}},
      {"begin", "FwpmTransactionBegin0: 0x80320009: ", {"begin", "close"}},
      {"sublayer", "FwpmSubLayerAdd0: 0x80320009: ", {"sublayer", "abort", "close"}},
      {"DHCP", "FwpmFilterAdd0 (DHCP): 0x80320009: ", {"filter DHCP", "abort", "close"}},
      {"commit", "FwpmTransactionCommit0: 0x80320009: ", {"commit", "abort", "close"}},
  };
  for (const auto& c : cases) {
    // Reassigned in place so rec, which points at r, stays valid.
    r = Recorder{};
    r.failAt = c.failAt;
    r.missing = {"c:\\gone.exe"};
    BuildResult b = buildWith(kFake, Spec{true, {5}, {"c:\\a.exe", "c:\\gone.exe"}}, kSelf);
    ASSERT_TRUE(b.err.has_value()) << c.failAt;
    EXPECT_TRUE(base::HasPrefix(b.err->message(), c.prefix)) << c.failAt << ": " << b.err->message();
    EXPECT_EQ(b.value.session, nullptr) << c.failAt;
    ASSERT_GE(r.events.size(), c.tail.size()) << c.failAt;
    // Only the last tail.size() events are compared, since earlier events differ per case.
    EXPECT_EQ(std::vector<std::string>(r.events.end() - c.tail.size(), r.events.end()), c.tail) << c.failAt;
    EXPECT_EQ(r.freed.size(), r.blobs.size()) << c.failAt;
    // Identifier lookups come after begin, so after an open or begin failure no path has been
    // checked yet.
    if (c.failAt != "open" && c.failAt != "begin") {
      EXPECT_EQ(b.value.unfilterable, (std::vector<std::string>{"c:\\gone.exe"})) << c.failAt;
    }
  }
}

// Unlike a protected program, the own executable without an identifier aborts the build.
TEST_F(WfpBuilder, OwnExecutableWithoutIdentifierIsAnError) {
  r.missing = {kSelf};
  BuildResult b = buildWith(kFake, Spec{true, {5}}, kSelf);
  ASSERT_TRUE(b.err.has_value());
  // 0x00000002 is ERROR_FILE_NOT_FOUND as returned by fakeAppId, which the error also maps to
  // kErrNotExist.
  EXPECT_TRUE(base::HasPrefix(b.err->message(), "FwpmGetAppIdFromFileName0(" + kSelf + "): 0x00000002: "))
      << b.err->message();
  EXPECT_TRUE(b.err->Is(base::kErrNotExist));
  // No sublayer event: the own identifier is looked up after begin and before the sublayer is
  // added.
  EXPECT_EQ(r.events, (std::vector<std::string>{"open", "begin", "abort", "close"}));
}

TEST(TunnelLUIDs, ExistingAdaptersOnly) {
  // Both functions are loaded from the system DLL at run time; the expected LUIDs come straight
  // from the adapter table.
  auto table = base::SystemFunc<decltype(::GetIfTable2)>(L"iphlpapi.dll", "GetIfTable2");
  auto freeTable = base::SystemFunc<decltype(::FreeMibTable)>(L"iphlpapi.dll", "FreeMibTable");
  ASSERT_TRUE(table && freeTable);
  MIB_IF_TABLE2* t = nullptr;
  ASSERT_EQ(table(&t), 0u);
  std::vector<std::string> names;
  std::vector<uint64_t> want;
  for (ULONG i = 0; i < t->NumEntries; ++i) {
    names.push_back(base::Narrow(t->Table[i].Alias));
    want.push_back(t->Table[i].InterfaceLuid.Value);
  }
  // Names and LUIDs are copied out before the table is freed.
  freeTable(t);
  ASSERT_FALSE(names.empty()) << "no adapters at all";

  // An unknown alias and an empty one are dropped, leaving only the first adapter's LUID.
  EXPECT_EQ(TunnelLUIDs({"quarn-нет-такого-адаптера", names[0], ""}), (std::vector<uint64_t>{want[0]}));
  // Every alias in table order gives every LUID in the same order.
  EXPECT_EQ(TunnelLUIDs(names), want);
  EXPECT_TRUE(TunnelLUIDs({}).empty());
}

// The running core passes by its own identifier, after the protected
// programs'; listed among them it is not blocked, and a core whose file is
// gone gets no permit but breaks nothing.
TEST_F(WfpBuilder, ProxyCoreGetsAPermitOfItsOwn) {
  const std::string core = "c:\\program files\\quarn vpn\\xray.exe";
  struct Case {
    const char* name;
    std::vector<std::string> apps;
    std::set<std::string> missing;
    std::string core;
    std::vector<std::string> asked;  // after our own executable
    bool permit;
  };
  const std::vector<Case> cases = {
      {"apart", {"c:\\tools\\a.exe"}, {}, core, {"c:\\tools\\a.exe", core}, true},
      {"listed as protected", {"c:\\tools\\a.exe", core}, {}, core, {"c:\\tools\\a.exe", core}, true},
      {"file gone", {"c:\\tools\\a.exe"}, {core}, core, {"c:\\tools\\a.exe", core}, false},
      {"the program itself", {}, {}, base::ToLower(kSelf), {}, false},
      {"none runs", {"c:\\tools\\a.exe"}, {}, "", {"c:\\tools\\a.exe"}, false},
  };
  for (const auto& c : cases) {
    r = Recorder{};
    r.missing = c.missing;
    Spec spec{true, {5}, c.apps, false, true, 4242, c.core};
    BuildResult b = buildWith(kFake, spec.Normalize(), kSelf);
    ASSERT_FALSE(b.err.has_value()) << c.name << ": " << b.err->message();
    // A core whose file is gone is not reported as unfilterable.
    EXPECT_EQ(b.value.unfilterable, std::vector<std::string>{}) << c.name;
    std::vector<std::string> asked{kSelf};
    asked.insert(asked.end(), c.asked.begin(), c.asked.end());
    EXPECT_EQ(r.appIdPaths, asked) << c.name;
    // The plan's AppID numbering changes with whether any protected program exists, hence 0 or 1,
    // and c.permit says whether the core's filters are planned.
    auto plan = Plan(spec.Normalize(), c.apps.empty() ? 0 : 1, c.permit);
    ASSERT_EQ(r.filters.size(), plan.size()) << c.name;
    for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(r.filters[i], plan[i]) << c.name << " " << plan[i].name;
    size_t permits = 0;
    for (const auto& f : r.filters) permits += f.name == "ядро прокси";
    // When it gets a permit, the core gets exactly one filter per layer in kLayers.
    EXPECT_EQ(permits, c.permit ? kLayers.size() : 0u) << c.name;
    b.value.session.reset();
    // Resetting the session closes the engine; every identifier must already be freed.
    EXPECT_EQ(r.freed.size(), r.blobs.size()) << c.name;
  }
}
