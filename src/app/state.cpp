// The state view: one JSON document with everything the page shows.
#include "app/app.hpp"
#include "base/files.hpp"
#include "engine/host.hpp"

namespace app {

namespace {

using JV = base::json::J;

// The engine status of a runner that has not started anything.
JV idleEngine() {
  JV s = JV::object();
  s["running"] = false;
  s["since"] = base::Time{}.RFC3339Nano();
  s["binary"] = "";
  return s;
}

// An IP result that holds nothing yet.
JV emptyInfo() {
  JV i = JV::object();
  i["ip"] = "";
  i["votes"] = nullptr;
  i["services"] = 0;
  i["latencyMs"] = 0;
  i["local"] = "";
  i["country"] = "";
  i["countryCode"] = "";
  i["countryRu"] = "";
  i["region"] = "";
  i["city"] = "";
  i["provider"] = "";
  i["asn"] = "";
  i["hostname"] = "";
  i["timezone"] = "";
  i["netType"] = "";
  i["proxy"] = "";
  i["risk"] = 0;
  i["ipv6"] = "";
  i["dns"] = "";
  i["dnsGeo"] = "";
  i["dnsCc"] = "";
  i["dnsOwner"] = "";
  i["checked"] = base::Time{}.RFC3339Nano();
  return i;
}

}  // namespace

base::json::J App::state() {
  JV v = JV::object();
  v["version"] = kVersion;
  v["os"] = OSName();
  v["admin"] = engine::IsAdmin();
  v["dataDir"] = DataDir;
  v["servers"] = JV::array();
  JV settings = JV::object();
  settings["selectedId"] = "";
  settings["pinSelected"] = false;
  v["settings"] = settings;
  v["job"] = nullptr;
  v["xray"] = idleEngine();
  v["awg"] = idleEngine();
  v["ipv6Off"] = base::FileExists(base::JoinPath(DataDir, "ipv6-state.json"));
  v["prefs"] = base::json::Encode(Prefs->Get());
  JV guard = JV::object();
  guard["status"] = "";
  guard["text"] = "";
  guard["ip"] = emptyInfo();
  guard["rating"] = 0;
  guard["checking"] = false;
  v["guard"] = guard;
  JV filters = JV::object();
  filters["active"] = false;
  filters["tunnel"] = false;
  filters["apps"] = 0;
  filters["missing"] = nullptr;
  filters["killSwitch"] = false;
  v["filters"] = filters;
  JV plan = JV::object();
  plan["domain"] = nullptr;
  plan["plain"] = nullptr;
  v["setupPlan"] = plan;
  return v;
}

}  // namespace app
