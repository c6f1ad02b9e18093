/*
 * Looks up where an address is and who owns it. reputation asks the reputation service, finds the
 * record under the queried address and copies it into an Info. ipapi asks the geolocation service
 * and decodeGeo reads either shape of its reply. LookupGeo resolves a host name through the system
 * resolver and keeps the country and city from reputation. CountryRU turns a two-letter code into
 * a Russian country name.
 */
#include <initializer_list>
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

// The body size limit for both services' replies.
constexpr size_t kBodyLimit = 65536;

// The reputation service's record of one address.
struct repRecord {
  std::string ASN, Provider, Organisation, Country, IsoCode, Region, City, Timezone, Proxy, Type;
  // Optional, so a missing member stays apart from a score of 0. reputation overwrites target.Risk
  // only when it is present.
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

// A missing member, or one that is not text, gives empty, so the error message can still be built.
std::string textMember(const json::J& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The geolocation reply comes in two shapes: flat text members (hostname,
// company, asn "AS64501 Org", city, region, country, timezone), or, as our
// default service sends it, nested objects: company {name, domain, type},
// asn {asn (a number), org, route, ...} and location {country, country_code,
// state, city, timezone, ...}. Every member is read on its own by its JSON
// kind, so a member of an unexpected kind is passed over and never costs the
// others; a flat text member wins over its nested counterpart.

const json::J* objectMember(const json::J& obj, std::string_view name) {
  const json::J* m = json::FindMember(obj, name);
  return m && m->is_object() ? m : nullptr;
}

std::string textOf(const json::J* m) { return m && m->is_string() ? m->get<std::string>() : ""; }

// The first of names that holds text.
std::string firstText(const json::J& obj, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    std::string v = textOf(json::FindMember(obj, name));
    if (!v.empty()) return v;
  }
  return "";
}

// "AS" and the number, from 13335, "13335" or "AS13335" (any letter case);
// empty for anything else, and for 0.
std::string asNumber(const json::J* m) {
  // For example, " as13335 " is trimmed, its prefix dropped in any letter case, and it gives
  // "AS13335". A negative number, a fraction, "0" or "AS12a" all give empty.
  if (!m) return "";
  std::string digits;
  if (m->is_number_unsigned()) {
    digits = std::to_string(m->get<uint64_t>());
  } else if (m->is_number_integer()) {
    if (m->get<int64_t>() > 0) digits = std::to_string(m->get<int64_t>());
  } else if (m->is_string()) {
    digits = trim(m->get<std::string>());
    if (digits.size() >= 2 && upper(digits.substr(0, 2)) == "AS") digits.erase(0, 2);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return "";
  if (digits.find_first_not_of('0') == std::string::npos) return "";  // AS0 marks no AS
  return "AS" + digits;
}

// Keeps a value already set, so the flat members read first win over their nested counterparts.
void fillIn(std::string& dst, std::string v) {
  if (dst.empty()) dst = std::move(v);
}

ipapiResp decodeGeo(const json::J& doc) {
  ipapiResp out;
  out.Hostname = textOf(json::FindMember(doc, "Hostname"));
  out.City = textOf(json::FindMember(doc, "City"));
  out.Region = textOf(json::FindMember(doc, "Region"));
  out.Country = textOf(json::FindMember(doc, "Country"));
  out.Timezone = textOf(json::FindMember(doc, "Timezone"));

  if (const json::J* c = json::FindMember(doc, "Company")) {
    // A company object gives its name and a text member is taken as it is. Any other kind leaves
    // Company empty.
    out.Company = c->is_object() ? textOf(json::FindMember(*c, "name")) : textOf(c);
  }

  // The ASN as the reputation service writes it ("AS64500"), followed by the
  // organisation, the way the flat reply writes it.
  if (const json::J* a = json::FindMember(doc, "ASN")) {
    // A text ASN is copied unchanged, with no normalising. A number goes through asNumber, so
    // 64500 gives "AS64500". An object gives "AS64500 Org", or only the number; without a number,
    // ASN stays empty but org can still fill Company.
    if (a->is_string()) {
      out.ASN = a->get<std::string>();
    } else if (a->is_number()) {
      out.ASN = asNumber(a);
    } else if (a->is_object()) {
      std::string number = asNumber(json::FindMember(*a, "asn"));
      std::string org = firstText(*a, {"org", "organisation", "organization", "name"});
      if (!number.empty()) out.ASN = org.empty() ? number : number + " " + org;
      fillIn(out.Company, org);  // no company object: the owner of the AS
    }
  }

  if (const json::J* loc = objectMember(doc, "location")) {
    fillIn(out.City, textOf(json::FindMember(*loc, "city")));
    fillIn(out.Region, firstText(*loc, {"state", "region"}));
    fillIn(out.Country, textOf(json::FindMember(*loc, "country")));
    fillIn(out.Timezone, textOf(json::FindMember(*loc, "timezone")));
  }
  return out;
}

// Built once on first use. The transparent comparator lets find take other string types.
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

// The code is upper-cased, so "de" finds "DE". An unknown code returns fallback as given.
std::string CountryRU(std::string_view code, std::string_view fallback) {
  const auto& names = countryNames();
  auto it = names.find(upper(code));
  return it != names.end() ? it->second : std::string(fallback);
}

Result<void> reputation(const Context& ctx, const ServiceTable& t, const std::string& addr, Info& target) {
  auto body = get(ctx, t, t.reputation + "/v2/" + addr + "?vpn=1&asn=1&risk=1", kBodyLimit);
  if (!body) return base::Unexpected(body.error());
  auto doc = json::Parse(*body);
  if (!doc) return base::Unexpected(doc.error());
  if (!doc->is_object()) return base::Fail("неверный JSON: ожидается объект, получено: %s", json::KindName(*doc));
  // The reply keys the record by the queried address. Without it, the reply's status and message
  // make the error.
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
  // The organisation stands in when the provider is empty.
  target.Provider = rec.Provider.empty() ? rec.Organisation : rec.Provider;
  target.Proxy = lower(rec.Proxy);
  target.NetType = rec.Type;
  // When the service gives no score, target.Risk keeps whatever it held.
  if (rec.Risk) target.Risk = *rec.Risk;
  return {};
}

// Returns the reply together with an optional error rather than a Result, so the caller always
// gets an ipapiResp. It is default-built when the request or the parsing fails.
std::pair<ipapiResp, std::optional<Error>> ipapi(const Context& ctx, const ServiceTable& t, const std::string& addr) {
  ipapiResp out;
  auto body = get(ctx, t, t.geo + "/?q=" + base::http::QueryEscape(addr), kBodyLimit);
  if (!body) return {out, body.error()};
  auto doc = json::Parse(*body);
  if (!doc) return {out, doc.error()};
  if (!doc->is_object())
    return {out, base::Errorf("неверный JSON: ожидается объект, получено: %s", json::KindName(*doc))};
  out = decodeGeo(*doc);
  return {out, std::nullopt};
}

Result<Geo> LookupGeo(const Context& ctx, const ServiceTable& t, const std::string& hostOrAddr) {
  std::string addr = hostOrAddr;
  // An address literal is used as it is; only a name is resolved.
  if (!base::dns::ParseIP(addr)) {
    auto r = base::dns::SystemLookup(ctx, addr, 4, std::chrono::nanoseconds(0), t.systemDNS);
    if (!r) {
      // A name with no addresses, reported as no data or as an empty list, gives an empty Geo
      // rather than an error.
      if (r.error().Is(base::dns::kErrNoData)) return Geo{};
      return base::Fail("DNS: %s не найден: %w", hostOrAddr, r.error());
    }
    if (r->empty()) return Geo{};
    addr = r->front();
  }
  // The full record is looked up into a throwaway Info, and only the upper-cased code, the Russian
  // name and the city are kept.
  Info scratch;
  if (auto r = reputation(ctx, t, addr, scratch); !r) return base::Unexpected(r.error());
  Geo g;
  g.countryCode = upper(scratch.CountryCode);
  g.countryRU = CountryRU(g.countryCode, scratch.Country);
  g.city = scratch.City;
  return g;
}

}  // namespace ipinfo
