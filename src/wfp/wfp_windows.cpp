// Windows: the filters of a dynamic WFP session, added in one transaction to a
// sublayer of our own from the plan in plan.cpp. The WFP client library and
// ConvertInterfaceAliasToLuid are bound at first use; closing the engine
// handle, or the process ending, deletes everything.
#include <cstring>
#include <memory>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/win_windows.hpp"
#include "wfp/fwp_windows.hpp"
#include "wfp/plan.hpp"
// After windows.h.
#include <combaseapi.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace wfp {

namespace {

// FWPM_SESSION_FLAG_DYNAMIC: the session's objects go with its engine handle.
constexpr UINT32 kSessionDynamic = 0x1;
constexpr UINT16 kSublayerWeight = 0x8000;
wchar_t kDisplayName[] = L"QUARN VPN";

// The cause of a failed WFP call: its code and the system's text for it.
base::Error sysErr(DWORD code) { return base::WinError(base::Sprintf("0x%08X", code), code); }

GUID toGUID(const Guid& g) {
  GUID out{};
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  std::memcpy(out.Data4, g.Data4.data(), sizeof out.Data4);
  return out;
}

base::Result<GUID> newGUID() {
  GUID g{};
  HRESULT hr = CoCreateGuid(&g);
  if (FAILED(hr)) return base::Fail("CoCreateGuid: 0x%x", static_cast<uint32_t>(hr));
  return g;
}

// The open engine of one complete set of filters.
class WfpSession : public Session {
 public:
  WfpSession(const FwpApi& api, HANDLE engine) : api_(api), engine_(engine) {}
  ~WfpSession() override { api_.engineClose(engine_); }

 private:
  const FwpApi& api_;
  HANDLE engine_;
};

// Application identifiers, released when the filters that use them are in.
class AppIDs {
 public:
  explicit AppIDs(const FwpApi& api) : api_(api) {}
  ~AppIDs() {
    for (FWP_BYTE_BLOB*& id : ids_) api_.freeMemory(reinterpret_cast<void**>(&id));
  }
  AppIDs(const AppIDs&) = delete;
  AppIDs& operator=(const AppIDs&) = delete;

  // The identifier of an executable, kept as the next index.
  base::Result<void> Add(const std::string& path) {
    FWP_BYTE_BLOB* id = nullptr;
    DWORD rc = api_.appIdFromFileName(base::Widen(path).c_str(), &id);
    if (rc != 0) return base::Unexpected(base::Errorf("FwpmGetAppIdFromFileName0(%s): %w", path, sysErr(rc)));
    ids_.push_back(id);
    return base::Ok();
  }
  size_t size() const { return ids_.size(); }
  FWP_BYTE_BLOB* operator[](size_t i) const { return ids_[i]; }

 private:
  const FwpApi& api_;
  std::vector<FWP_BYTE_BLOB*> ids_;
};

// One record of the plan in the system's layout. The values that WFP takes by
// pointer live in the vectors, reserved up front so that they never move.
base::Result<void> addFilter(const FwpApi& a, HANDLE engine, const GUID& sublayer, const AppIDs& ids,
                             const FilterRecord& rec) {
  const size_t n = rec.conditions.size();
  std::vector<FWPM_FILTER_CONDITION0> conds(n);
  std::vector<UINT64> u64s;
  std::vector<FWP_V4_ADDR_AND_MASK> v4s;
  std::vector<FWP_V6_ADDR_AND_MASK> v6s;
  std::vector<FWP_BYTE_ARRAY16> b16s;
  u64s.reserve(n);
  v4s.reserve(n);
  v6s.reserve(n);
  b16s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Condition& c = rec.conditions[i];
    FWPM_FILTER_CONDITION0& out = conds[i];
    out.fieldKey = toGUID(c.field);
    out.matchType = c.match == Match::FlagsAllSet ? FWP_MATCH_FLAGS_ALL_SET : FWP_MATCH_EQUAL;
    FWP_CONDITION_VALUE0& v = out.conditionValue;
    switch (c.value.kind) {
      case ValueKind::Uint8:
        v.type = FWP_UINT8;
        v.uint8 = static_cast<UINT8>(c.value.num);
        break;
      case ValueKind::Uint16:
        v.type = FWP_UINT16;
        v.uint16 = static_cast<UINT16>(c.value.num);
        break;
      case ValueKind::Uint32:
        v.type = FWP_UINT32;
        v.uint32 = static_cast<UINT32>(c.value.num);
        break;
      case ValueKind::Uint64:
        v.type = FWP_UINT64;
        v.uint64 = &u64s.emplace_back(c.value.num);
        break;
      case ValueKind::AppID:
        if (c.value.num >= ids.size())
          return base::Fail("FwpmFilterAdd0 (%s): нет идентификатора программы %d", rec.name, c.value.num);
        v.type = FWP_BYTE_BLOB_TYPE;
        v.byteBlob = ids[c.value.num];
        break;
      case ValueKind::V4AddrMask: {
        FWP_V4_ADDR_AND_MASK& m = v4s.emplace_back();
        m.addr = static_cast<UINT32>(c.value.num);
        m.mask = c.value.mask;
        v.type = FWP_V4_ADDR_MASK;
        v.v4AddrMask = &m;
        break;
      }
      case ValueKind::V6AddrMask: {
        FWP_V6_ADDR_AND_MASK& m = v6s.emplace_back();
        std::memcpy(m.addr, c.value.addr6.data(), sizeof m.addr);
        m.prefixLength = c.value.prefix;
        v.type = FWP_V6_ADDR_MASK;
        v.v6AddrMask = &m;
        break;
      }
      case ValueKind::Bytes16: {
        FWP_BYTE_ARRAY16& b = b16s.emplace_back();
        std::memcpy(b.byteArray16, c.value.addr6.data(), sizeof b.byteArray16);
        v.type = FWP_BYTE_ARRAY16_TYPE;
        v.byteArray16 = &b;
        break;
      }
    }
  }

  std::wstring name = base::Widen(rec.DisplayName());
  FWPM_FILTER0 f{};
  f.displayData.name = name.data();
  f.layerKey = toGUID(rec.layer);
  f.subLayerKey = sublayer;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = rec.weight;
  f.numFilterConditions = static_cast<UINT32>(n);
  f.filterCondition = n ? conds.data() : nullptr;
  f.action.type = rec.action;
  DWORD rc = a.filterAdd(engine, &f, nullptr, nullptr);
  if (rc != 0) return base::Unexpected(base::Errorf("FwpmFilterAdd0 (%s): %w", rec.name, sysErr(rc)));
  return base::Ok();
}

// The sublayer and every filter of the Spec, inside the open transaction.
base::Result<void> addFilters(const FwpApi& a, HANDLE engine, const Spec& spec, const std::string& self,
                              std::vector<std::string>& unfilterable) {
  AppIDs ids(a);
  if (auto r = ids.Add(self); !r) return r;
  // The proxy core is another executable: it passes by an identifier of its
  // own, never blocked as a protected program.
  bool coreApart = !spec.Core.empty() && !base::EqualFold(spec.Core, self);
  for (const auto& path : spec.Apps) {
    // Our own traffic and the core's always pass.
    if (base::EqualFold(path, self) || (coreApart && base::EqualFold(path, spec.Core))) continue;
    if (!ids.Add(path)) unfilterable.push_back(path);
  }
  size_t programs = ids.size() - 1;
  // A core whose file cannot be identified is gone: nothing to let through.
  bool coreID = coreApart && ids.Add(spec.Core).has_value();

  auto key = newGUID();
  if (!key) return base::Unexpected(key.error());
  FWPM_SUBLAYER0 sub{};
  sub.subLayerKey = *key;
  sub.displayData.name = kDisplayName;
  sub.weight = kSublayerWeight;
  if (DWORD rc = a.subLayerAdd(engine, &sub, nullptr); rc != 0)
    return base::Unexpected(base::Errorf("FwpmSubLayerAdd0: %w", sysErr(rc)));

  for (const FilterRecord& rec : Plan(spec, programs, coreID))
    if (auto r = addFilter(a, engine, *key, ids, rec); !r) return r;
  return base::Ok();
}

}  // namespace

const FwpApi& SystemFwpApi() {
#define QUARN_FWP(fn) base::SystemFunc<decltype(::fn)>(L"fwpuclnt.dll", #fn)
  static const FwpApi a{
      QUARN_FWP(FwpmEngineOpen0),       QUARN_FWP(FwpmEngineClose0),          QUARN_FWP(FwpmTransactionBegin0),
      QUARN_FWP(FwpmTransactionCommit0), QUARN_FWP(FwpmTransactionAbort0),    QUARN_FWP(FwpmSubLayerAdd0),
      QUARN_FWP(FwpmFilterAdd0),        QUARN_FWP(FwpmGetAppIdFromFileName0), QUARN_FWP(FwpmFreeMemory0),
  };
#undef QUARN_FWP
  return a;
}

std::string PathKey(const std::string& path) { return base::ToLower(path); }

BuildResult build(const Spec& spec, Session* /*current: a new session always replaces it*/) {
  const FwpApi& a = SystemFwpApi();
  const std::pair<const void*, const char*> fns[] = {
      {reinterpret_cast<const void*>(a.engineOpen), "FwpmEngineOpen0"},
      {reinterpret_cast<const void*>(a.engineClose), "FwpmEngineClose0"},
      {reinterpret_cast<const void*>(a.transactionBegin), "FwpmTransactionBegin0"},
      {reinterpret_cast<const void*>(a.transactionCommit), "FwpmTransactionCommit0"},
      {reinterpret_cast<const void*>(a.transactionAbort), "FwpmTransactionAbort0"},
      {reinterpret_cast<const void*>(a.subLayerAdd), "FwpmSubLayerAdd0"},
      {reinterpret_cast<const void*>(a.filterAdd), "FwpmFilterAdd0"},
      {reinterpret_cast<const void*>(a.appIdFromFileName), "FwpmGetAppIdFromFileName0"},
      {reinterpret_cast<const void*>(a.freeMemory), "FwpmFreeMemory0"},
  };
  BuildResult r;
  for (const auto& [fn, name] : fns) {
    if (!fn) {
      r.err = base::Errorf("fwpuclnt.dll: нет системной функции %s", name);
      return r;
    }
  }
  auto self = base::ExecutablePath();
  if (!self) {
    r.err = self.error();
    return r;
  }
  return buildWith(a, spec, *self);
}

BuildResult buildWith(const FwpApi& a, const Spec& spec, const std::string& self) {
  BuildResult r;
  FWPM_SESSION0 session{};
  session.displayData.name = kDisplayName;
  session.flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (DWORD rc = a.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != 0) {
    r.err = base::Errorf("FwpmEngineOpen0: %w", sysErr(rc));
    return r;
  }
  // From here on every early return closes the engine, and with it whatever
  // was added.
  auto owned = std::make_unique<WfpSession>(a, engine);
  if (DWORD rc = a.transactionBegin(engine, 0); rc != 0) {
    r.err = base::Errorf("FwpmTransactionBegin0: %w", sysErr(rc));
    return r;
  }
  if (auto added = addFilters(a, engine, spec, self, r.value.unfilterable); !added) {
    a.transactionAbort(engine);
    r.err = added.error();
    return r;
  }
  if (DWORD rc = a.transactionCommit(engine); rc != 0) {
    a.transactionAbort(engine);
    r.err = base::Errorf("FwpmTransactionCommit0: %w", sysErr(rc));
    return r;
  }
  r.value.session = std::move(owned);
  return r;
}

std::vector<uint64_t> TunnelLUIDs(const std::vector<std::string>& names) {
  static auto convert =
      base::SystemFunc<decltype(::ConvertInterfaceAliasToLuid)>(L"iphlpapi.dll", "ConvertInterfaceAliasToLuid");
  std::vector<uint64_t> out;
  if (!convert) return out;
  for (const auto& name : names) {
    NET_LUID luid{};
    if (convert(base::Widen(name).c_str(), &luid) == NO_ERROR && luid.Value != 0) out.push_back(luid.Value);
  }
  return out;
}

}  // namespace wfp
