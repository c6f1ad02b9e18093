#include <optional>

#include "base/dns.hpp"
#include "base/format.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/text.hpp"

namespace ipinfo {

using base::Context;
using base::Error;
using base::Result;
namespace json = base::json;

namespace {

constexpr size_t kBodyLimit = 65536;

// The reputation service's record of one address.
struct repRecord {
  std::string ASN, Provider, Organisation, Country, IsoCode, Region, City, Timezone, Proxy, Type;
  std::optional<int> Risk;
};

void jsonFields(json::IO& io, repRecord& r) {
  io.field("ASN", r.ASN);
  io.field("Provider", r.Provider);
  io.field("Organisation", r.Organisation);
  io.field("Country", r.Country);
  io.field("IsoCode", r.IsoCode);
  io.field("Region", r.Region);
  io.field("City", r.City);
  io.field("Timezone", r.Timezone);
  io.field("Proxy", r.Proxy);
  io.field("Type", r.Type);
  io.field("Risk", r.Risk);
}

std::string textMember(const json::J& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const std::map<std::string, std::string, std::less<>>& countryNames() {
  static const std::map<std::string, std::string, std::less<>> names{
      {"AE", "ОАЭ"},          {"AM", "Армения"},     {"AT", "Австрия"},        {"AU", "Австралия"},
      {"AZ", "Азербайджан"},  {"BE", "Бельгия"},     {"BG", "Болгария"},       {"BR", "Бразилия"},
      {"BY", "Беларусь"},     {"CA", "Канада"},      {"CH", "Швейцария"},      {"CN", "Китай"},
      {"CY", "Кипр"},         {"CZ", "Чехия"},       {"DE", "Германия"},       {"DK", "Дания"},
      {"EE", "Эстония"},      {"ES", "Испания"},     {"FI", "Финляндия"},      {"FR", "Франция"},
      {"GB", "Великобритания"}, {"GE", "Грузия"},    {"GR", "Греция"},         {"HK", "Гонконг"},
      {"HU", "Венгрия"},      {"IE", "Ирландия"},    {"IL", "Израиль"},        {"IN", "Индия"},
      {"IS", "Исландия"},     {"IT", "Италия"},      {"JP", "Япония"},         {"KG", "Киргизия"},
      {"KR", "Южная Корея"},  {"KZ", "Казахстан"},   {"LT", "Литва"},          {"LU", "Люксембург"},
      {"LV", "Латвия"},       {"MD", "Молдова"},     {"MT", "Мальта"},         {"MX", "Мексика"},
      {"NL", "Нидерланды"},   {"NO", "Норвегия"},    {"PL", "Польша"},         {"PT", "Португалия"},
      {"RO", "Румыния"},      {"RS", "Сербия"},      {"RU", "Россия"},         {"SE", "Швеция"},
      {"SG", "Сингапур"},     {"SI", "Словения"},    {"SK", "Словакия"},       {"TH", "Таиланд"},
      {"TR", "Турция"},       {"TW", "Тайвань"},     {"UA", "Украина"},        {"US", "США"},
      {"UZ", "Узбекистан"},   {"VN", "Вьетнам"},     {"ZA", "ЮАР"},
  };
  return names;
}

}  // namespace

std::string CountryRU(std::string_view code, std::string_view fallback) {
  const auto& names = countryNames();
  auto it = names.find(upper(code));
  return it != names.end() ? it->second : std::string(fallback);
}

Result<void> reputation(const Context& ctx, const std::string& addr, Info& target) {
  ServiceTable t = CurrentServices();
  auto body = get(ctx, t.reputation + "/v2/" + addr + "?vpn=1&asn=1&risk=1", kBodyLimit);
  if (!body) return base::Unexpected(body.error());
  auto doc = json::Parse(*body);
  if (!doc) return base::Unexpected(doc.error());
  if (!doc->is_object()) return base::Fail("неверный JSON: ожидается объект, получено: %s", json::KindName(*doc));
  auto member = doc->find(addr);
  if (member == doc->end())
    return base::Fail("proxycheck: %s %s", textMember(*doc, "status"), textMember(*doc, "message"));
  repRecord rec;
  if (auto r = json::Codec<repRecord>::decode(*member, rec, addr); !r) return r;
  target.ASN = rec.ASN;
  target.Country = rec.Country;
  target.CountryCode = rec.IsoCode;
  target.Region = rec.Region;
  target.City = rec.City;
  target.Timezone = rec.Timezone;
  target.CountryRU = CountryRU(rec.IsoCode, rec.Country);
  target.Provider = rec.Provider.empty() ? rec.Organisation : rec.Provider;
  target.Proxy = lower(rec.Proxy);
  target.NetType = rec.Type;
  if (rec.Risk) target.Risk = *rec.Risk;
  return {};
}

std::pair<ipapiResp, std::optional<Error>> ipapi(const Context& ctx, const std::string& addr) {
  ServiceTable t = CurrentServices();
  ipapiResp out;
  auto body = get(ctx, t.geo + "/?q=" + base::http::QueryEscape(addr), kBodyLimit);
  if (!body) return {out, body.error()};
  auto doc = json::Parse(*body);
  if (!doc) return {out, doc.error()};
  if (!doc->is_object())
    return {out, base::Errorf("неверный JSON: ожидается объект, получено: %s", json::KindName(*doc))};
  // Member by member, so that one member of an unexpected type does not
  // cost the others; the first such problem is reported.
  std::optional<Error> first;
  const std::pair<const char*, std::string*> members[] = {
      {"Hostname", &out.Hostname}, {"Company", &out.Company}, {"ASN", &out.ASN},
      {"City", &out.City},         {"Region", &out.Region},   {"Country", &out.Country},
      {"Timezone", &out.Timezone},
  };
  for (const auto& [name, dst] : members) {
    const json::J* m = json::FindMember(*doc, name);
    if (!m || m->is_null()) continue;
    if (m->is_string()) {
      *dst = m->get<std::string>();
    } else if (!first) {
      first = json::TypeError(name, "строка", *m);
    }
  }
  return {out, first};
}

Result<Geo> LookupGeo(const Context& ctx, const std::string& hostOrAddr) {
  std::string addr = hostOrAddr;
  if (!base::dns::ParseIP(addr)) {
    auto r = base::dns::SystemLookup(ctx, addr, 4, std::chrono::nanoseconds(0), CurrentServices().systemDNS);
    if (!r) {
      if (r.error().Is(base::dns::kErrNoData)) return Geo{};
      return base::Fail("DNS: %s не найден: %w", hostOrAddr, r.error());
    }
    if (r->empty()) return Geo{};
    addr = r->front();
  }
  Info scratch;
  if (auto r = reputation(ctx, addr, scratch); !r) return base::Unexpected(r.error());
  Geo g;
  g.countryCode = upper(scratch.CountryCode);
  g.countryRU = CountryRU(g.countryCode, scratch.Country);
  g.city = scratch.City;
  return g;
}

}  // namespace ipinfo
