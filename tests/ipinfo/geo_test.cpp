// The geolocation reply in the shapes it arrives in: flat text members, the
// nested company, asn and location objects our default service sends, and
// members of unexpected types. Each reply is served by the local HTTPS
// geolocation service and followed through the lookup, the full check and
// the analysis rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "ipinfo/fixture.hpp"
#include "ipinfo/ipinfo.hpp"

using ::testing::StartsWith;
using namespace ipinfotest;

namespace {

// The reply as the default geolocation service documents it, for a
// documentation address: company, asn and location are objects, the AS
// number is a number, and there is no reverse name.
const std::string kNested = R"({
  "ip": "203.0.113.7",
  "rir": "RIPE",
  "is_bogon": false,
  "is_datacenter": true,
  "is_tor": false,
  "is_proxy": false,
  "is_vpn": false,
  "is_abuser": false,
  "company": {
    "name": "Example Hosting GmbH",
    "domain": "hosting.example",
    "type": "hosting",
    "network": "203.0.113.0 - 203.0.113.255",
    "whois": "https://ipapi.is/json/?whois=203.0.113.0"
  },
  "datacenter": {
    "datacenter": "Example Hosting",
    "domain": "www.hosting.example",
    "network": "203.0.113.0/24"
  },
  "asn": {
    "asn": 64501,
    "route": "203.0.113.0/24",
    "descr": "EXAMPLE-HOSTING-AS, DE",
    "country": "de",
    "active": true,
    "org": "Example Hosting Backbone",
    "domain": "hosting.example",
    "abuse": "abuse@hosting.example",
    "type": "hosting",
    "created": "2009-04-01",
    "updated": "2023-10-12",
    "rir": "ripe",
    "whois": "https://ipapi.is/json/?whois=AS64501"
  },
  "location": {
    "country": "Germany",
    "country_code": "DE",
    "state": "Hesse",
    "city": "Frankfurt am Main",
    "latitude": 50.1109,
    "longitude": 8.6821,
    "zip": "60313",
    "timezone": "Europe/Berlin",
    "local_time": "2024-01-15T13:00:00+01:00",
    "local_time_unix": 1705320000,
    "is_dst": false
  },
  "elapsed_ms": 1.37
})";

// The flat members, one text each.
const std::string kFlat =
    R"({"ip":"203.0.113.7","hostname":"static-9.node.example.nl","company":"Flat Net B.V.",)"
    R"("asn":"AS64502 Flat Net B.V.","city":"Amsterdam","region":"North Holland","country":"Netherlands",)"
    R"("timezone":"Europe/Amsterdam"})";

// Every member of a kind we do not expect somewhere: flat members that are
// lists, objects and numbers, a company name that is an object, a state and
// a time zone that are not text. What is text still arrives.
const std::string kMistyped =
    R"({"hostname":["a.example","b.example"],"company":{"name":{"legal":"Typed"},"domain":"typed.example"},)"
    R"("asn":{"asn":"AS64503","name":"Typed Networks"},"city":12,"region":null,"country":{"code":"AT"},)"
    R"("timezone":3600,"location":{"country":"Austria","state":{"code":"9"},"region":"Wien","city":"Vienna",)"
    R"("timezone":{"id":"Europe/Vienna"}}})";

// The nested members are of the wrong kind; the flat ones are fine.
const std::string kFlatWithOddNesting =
    R"({"hostname":"h.example","company":42,"asn":true,"location":"Riga, Latvia","city":"Riga",)"
    R"("region":"Riga","country":"Latvia","timezone":"Europe/Riga"})";

auto fieldsOf(const ipinfo::ipapiResp& r) {
  return std::make_tuple(r.Hostname, r.Company, r.ASN, r.City, r.Region, r.Country, r.Timezone);
}

std::string rowValue(const ipinfo::Analysis& a, const std::string& name) {
  for (const auto& r : a.rows)
    if (r.Name == name) return r.Value;
  return "<no row " + name + ">";
}

}  // namespace

TEST_F(Ipinfo, GeolocationReplyShapesReachTheAnalysis) {
  struct Case {
    const char* name;
    std::string body;
    ipinfo::ipapiResp want;
    // Rows: country, region and city, provider, ASN, reverse name, zone.
    std::string country, place, provider, asn, rdns, zone;
  } cases[] = {
      {"flat",
       kFlat,
       {"static-9.node.example.nl", "Flat Net B.V.", "AS64502 Flat Net B.V.", "Amsterdam", "North Holland", "Netherlands",
        "Europe/Amsterdam"},
       "Netherlands", "North Holland, Amsterdam", "Flat Net B.V.", "AS64502", "static-9.node.example.nl", "Europe/Amsterdam"},
      {"nested, as documented",
       kNested,
       {"", "Example Hosting GmbH", "AS64501 Example Hosting Backbone", "Frankfurt am Main", "Hesse", "Germany",
        "Europe/Berlin"},
       "Germany", "Hesse, Frankfurt am Main", "Example Hosting GmbH", "AS64501", "—", "Europe/Berlin"},
      {"members of unexpected types",
       kMistyped,
       {"", "Typed Networks", "AS64503 Typed Networks", "Vienna", "Wien", "Austria", ""},
       "Austria", "Wien, Vienna", "Typed Networks", "AS64503", "—", "—"},
      {"flat members beside odd nested ones",
       kFlatWithOddNesting,
       {"h.example", "", "", "Riga", "Riga", "Latvia", "Europe/Riga"},
       "Latvia", "Riga", "—", "—", "h.example", "Europe/Riga"},
  };

  // The reputation service knows nothing (HTTP 404), so everything below
  // comes from the geolocation reply; the resolver gets the same reply.
  sysDns.TXT("whoami.quarn.test", {"ns", kResolver});
  auto ctx = base::Context::Background();
  ipinfo::LocalInfo local;
  local.Now = base::Time::FromUnixNanos(1'705'320'000'000'000'000, 3600);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setGeo(A, Reply{.body = c.body});
    setGeo(kResolver, Reply{.body = c.body});

    auto [g, err] = ipinfo::ipapi(ctx, table, A);
    EXPECT_FALSE(err) << err->msg;
    EXPECT_EQ(fieldsOf(g), fieldsOf(c.want));

    ipinfo::Checker checker(table);
    auto [info, ferr] = checker.Full(ctx, true);
    ASSERT_FALSE(ferr) << ferr->msg;
    EXPECT_EQ(info.RepErr, "HTTP 404");
    EXPECT_EQ(info.DNS, kResolver);
    EXPECT_EQ(info.DNSGeo, c.want.Country);  // an odd member does not cost the resolver its place
    EXPECT_EQ(info.DNSOwner, c.want.Company);

    auto analysis = ipinfo::Analyze(info, local, table.reputationDomain);
    EXPECT_EQ(rowValue(analysis, "Страна"), c.country);
    EXPECT_EQ(rowValue(analysis, "Регион, город"), c.place);
    EXPECT_EQ(rowValue(analysis, "Провайдер"), c.provider);
    EXPECT_EQ(rowValue(analysis, "Автономная система (ASN)"), c.asn);
    EXPECT_EQ(rowValue(analysis, "Обратное имя (rDNS)"), c.rdns);
    EXPECT_EQ(rowValue(analysis, "Часовой пояс IP"), c.zone);
  }
}

TEST_F(Ipinfo, GeolocationASNForms) {
  struct Case {
    std::string body;
    std::string asn, company;
  } cases[] = {
      {R"({"asn":{"asn":64500,"org":"Org A"}})", "AS64500 Org A", "Org A"},
      {R"({"asn":{"asn":"AS64500","name":"Name A"}})", "AS64500 Name A", "Name A"},
      {R"({"asn":{"asn":" as64500 ","organisation":"Org B"},"company":{"name":"Co"}})", "AS64500 Org B", "Co"},
      {R"({"ASN":{"ASN":64500,"ORG":"Upper"}})", "AS64500 Upper", "Upper"},
      {R"({"asn":{"asn":"64500"}})", "AS64500", ""},
      {R"({"asn":64500,"company":"Flat"})", "AS64500", "Flat"},
      {R"({"asn":"AS64500 Flat Org"})", "AS64500 Flat Org", ""},
      {R"({"asn":{"org":"Only Org"}})", "", "Only Org"},
      {R"({"asn":{"asn":-1,"org":"O"}})", "", "O"},
      {R"({"asn":{"asn":0}})", "", ""},
      {R"({"asn":{"asn":"AS"}})", "", ""},
      {R"({"asn":{"asn":"64500x"}})", "", ""},
      {R"({"asn":{"asn":"AS 64500"}})", "", ""},
      {R"({"asn":{"asn":64500.5}})", "", ""},
      {R"({"asn":{"asn":true,"org":7}})", "", ""},
      {R"({"asn":[64500]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    setGeo(A, Reply{.body = c.body});
    auto [g, err] = ipinfo::ipapi(base::Context::Background(), table, A);
    EXPECT_FALSE(err) << err->msg;
    EXPECT_EQ(g.ASN, c.asn);
    EXPECT_EQ(g.Company, c.company);
  }
}

TEST_F(Ipinfo, GeolocationErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string err;  // beginning
  } cases[] = {
      {"an HTTP error", {.status = 404, .body = kNested}, "HTTP 404"},
      {"a list", {.body = "[" + kNested + "]"}, "неверный JSON: ожидается объект, получено: список"},
      {"cut short", {.body = kNested.substr(0, 200)}, "неверный JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setGeo(A, c.reply);
    auto [g, err] = ipinfo::ipapi(base::Context::Background(), table, A);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->msg, StartsWith(c.err));
    EXPECT_EQ(fieldsOf(g), fieldsOf(ipinfo::ipapiResp{}));
  }
}
