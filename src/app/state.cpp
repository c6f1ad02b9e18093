// The state view: one JSON document with everything the page shows.
#include "app/app.hpp"
#include "base/files.hpp"
#include "engine/host.hpp"
#include "ipinfo/ipinfo.hpp"

namespace app {

namespace {

using JV = base::json::J;

// A stored server as the page lists it.
struct serverView {
  std::string ID, Name, Host, HostKey;
  base::Time CreatedAt;
  int VLESSPort = 0;
  std::string SNI;
  int AWGPort = 0;
  std::string Preferred;
  bool Auto = false;
  std::string CC, Country, City;
};
void jsonFields(base::json::IO& io, serverView& v) {
  using base::json::kOmitEmpty;
  io.field("id", v.ID);
  io.field("name", v.Name);
  io.field("host", v.Host);
  io.field("hostKey", v.HostKey);
  io.field("createdAt", v.CreatedAt);
  io.field("vlessPort", v.VLESSPort, kOmitEmpty);
  io.field("sni", v.SNI, kOmitEmpty);
  io.field("awgPort", v.AWGPort, kOmitEmpty);
  io.field("preferred", v.Preferred);
  io.field("auto", v.Auto);
  io.field("cc", v.CC, kOmitEmpty);
  io.field("country", v.Country, kOmitEmpty);
  io.field("city", v.City, kOmitEmpty);
}

}  // namespace

base::json::J App::serverViews() {
  auto geo = Prefs->Get().ServerGeo;
  JV list = JV::array();  // always a list, also when empty
  for (const auto& s : Store->Servers()) {
    serverView v{s.ID, s.Name, s.Host, s.HostKey, s.CreatedAt};
    if (s.VLESS) v.VLESSPort = s.VLESS->Port, v.SNI = s.VLESS->SNI;
    if (s.AWG) v.AWGPort = s.AWG->Port;
    v.Preferred = s.Preferred;
    v.Auto = s.Auto;
    if (auto it = geo.find(s.Host); it != geo.end()) {
      v.CC = it->second.Code;
      v.Country = it->second.Country;
      v.City = it->second.City;
    }
    list.push_back(base::json::Encode(v));
  }
  return list;
}

base::json::J App::state() {
  JV v = JV::object();
  v["version"] = kVersion;
  v["os"] = OSName();
  v["admin"] = engine::IsAdmin();
  v["dataDir"] = DataDir;
  v["servers"] = serverViews();
  v["settings"] = base::json::Encode(Store->Settings());
  v["job"] = jobView();
  v["xray"] = base::json::Encode(Xray->Status());
  v["awg"] = base::json::Encode(awgStatus());
  v["ipv6Off"] = IPv6->Active();
  // The user's wish, also after the tunnel stopped by itself: the page's
  // button then switches off. Left out when the VPN is not wanted.
  bool wanted;
  {
    std::lock_guard lk(guardMu_);
    wanted = vpnWanted_;
  }
  if (wanted) v["vpnWanted"] = true;
  v["prefs"] = base::json::Encode(Prefs->Get());
  v["guard"] = guardView();
  v["filters"] = filtersView();
  v["setupPlan"] = setupPlan();
  return v;
}

}  // namespace app
