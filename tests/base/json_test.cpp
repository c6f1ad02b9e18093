/*
 * Checks the JSON layer by running two records through Marshal, Encode, Dump and Unmarshal. Each
 * record describes its members once in a jsonFields function, and that single list drives both
 * writing and reading. The tests cover how members are ordered and when they are omitted, the
 * rules for matching names on reading, the error messages for wrong types, RFC 3339 times, and
 * UTF-8 handling.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

// Nested record, used as a map value and as an optional in Rec.
struct Inner {
  std::string Code;
  int N = 0;
};
void jsonFields(base::json::IO& io, Inner& v) {
  io.field("code", v.Code);
  // With kOmitEmpty, n is dropped when it is 0. For example, {"Z", 0} is written as {"code":"Z"}.
  io.field("n", v.N, base::json::kOmitEmpty);
}

struct Rec {
  bool On = false;
  std::string Name;
  int64_t Count = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  base::Time When;
  std::vector<std::string> Tags;
  std::vector<std::string> Always;
  std::map<std::string, Inner> ByKey;
  std::optional<Inner> Maybe;
  std::string Opt;
};
// Members are written in the order of these calls, not alphabetically. Without a flag, empty
// values are still written (an empty vector becomes null). kEmptyList writes an empty vector as
// []. kOmitEmpty drops the member entirely.
void jsonFields(base::json::IO& io, Rec& v) {
  using namespace base::json;
  io.field("on", v.On);
  io.field("name", v.Name);
  io.field("count", v.Count);
  io.field("port", v.Port);
  io.field("ratio", v.Ratio, kOmitEmpty);
  io.field("when", v.When);
  io.field("tags", v.Tags);
  io.field("always", v.Always, kEmptyList);
  io.field("byKey", v.ByKey, kOmitEmpty);
  io.field("maybe", v.Maybe);
  io.field("opt", v.Opt, kOmitEmpty);
}

}  // namespace

TEST(Json, WritesInRecordOrderWithEmptyRules) {
  Rec r;
  r.Name = "a<b";
  EXPECT_EQ(base::json::Marshal(r),
            R"({"on":false,"name":"a\u003cb","count":0,"port":0,"when":"0001-01-01T00:00:00Z","tags":null,"always":[],"maybe":null})");
  r.ByKey["zeta"] = {"Z", 0};
  r.ByKey["alpha"] = {"A", 2};
  r.Tags = {"x"};
  r.Opt = "set";
  r.Ratio = 0.5;
  auto j = base::json::Encode(r);
  // The map was filled with zeta first, but its keys come out sorted. Zeta's n of 0 is omitted by
  // Inner's own rule.
  EXPECT_EQ(base::json::Dump(j["byKey"]), R"({"alpha":{"code":"A","n":2},"zeta":{"code":"Z"}})");
  EXPECT_EQ(base::json::Dump(j["tags"]), R"(["x"])");
  EXPECT_EQ(j["opt"], "set");
  EXPECT_EQ(j["ratio"], 0.5);
}

TEST(Json, IndentsWithTwoBlanks) {
  Inner in{"RU", 1};
  EXPECT_EQ(base::json::MarshalIndent(in), "{\n  \"code\": \"RU\",\n  \"n\": 1\n}");
}

// Member names match regardless of case, unknown members with nested content are skipped, and
// members absent from the text leave the record untouched.
TEST(Json, ReadsIgnoringCaseAndUnknownMembersOverPresentValues) {
  Rec r;
  r.Name = "keep";
  r.Count = 7;
  auto ok = base::json::Unmarshal(
      R"({"ON":true,"Count":3,"unknown":{"deep":[1,2]},"TAGS":["a","b"],"byKey":{"k":{"CODE":"x"}},"maybe":{"code":"m"}})", r);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Name, "keep");  // missing member keeps its value
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ByKey.at("k").Code, "x");
  ASSERT_TRUE(r.Maybe);
  EXPECT_EQ(r.Maybe->Code, "m");
  // An exact spelling wins over a case-insensitive one.
  Inner in;
  ASSERT_TRUE(base::json::Unmarshal(R"({"CODE":"upper","code":"exact"})", in));
  EXPECT_EQ(in.Code, "exact");
}

// Each error message must name the offending member. Nested members are named by a dotted path
// such as byKey.k.n. 70000 exceeds uint16_t's maximum of 65535, and 1.5 is not an integer for
// int64_t.
TEST(Json, RejectsWrongTypesAndBadText) {
  struct Case {
    const char* text;
    const char* wantInMessage;
  } cases[] = {
      {R"({"on":"yes"})", "\"on\""},
      {R"({"count":1.5})", "\"count\""},
      {R"({"port":70000})", "\"port\""},
      {R"({"tags":"x"})", "\"tags\""},
      {R"({"byKey":{"k":{"n":"1"}}})", "\"byKey.k.n\""},
      {R"({"when":"yesterday"})", "yesterday"},
      {R"({"on":)", "неверный JSON"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = base::json::Unmarshal(c.text, r);
    ASSERT_FALSE(res) << c.text;
    EXPECT_NE(res.error().msg.find(c.wantInMessage), std::string::npos) << res.error().msg;
  }
}

TEST(Json, TimesRoundTripAsRFC3339) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"2026-12-16T06:44:46Z", "2026-12-16T06:44:46Z"},
      {"2026-12-16T09:44:46.120000000+03:00", "2026-12-16T09:44:46.12+03:00"},
      {"2026-12-16T09:44:46.000000001-05:30", "2026-12-16T09:44:46.000000001-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->RFC3339Nano(), c.out);
  }
  auto a = base::ParseRFC3339("2026-12-16T09:44:46+03:00");
  auto b = base::ParseRFC3339("2026-12-16T06:44:46Z");
  // 09:44:46 at +03:00 and 06:44:46Z compare equal, so equality looks at the UTC instant, not the
  // written offset.
  EXPECT_EQ(*a, *b);  // same instant
  // These are rejected in turn: month 13, a space instead of T, a missing zone, and 30 February.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-16 06:44:46Z", "2026-12-16T06:44:46", "2026-02-30T00:00:00Z"})
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
}

TEST(Json, DumpReplacesInvalidUTF8AndKeepsCyrillic) {
  base::json::J j = {{"t", std::string("Сервер \xff")}};
  EXPECT_EQ(base::json::Dump(j), "{\"t\":\"Сервер \xef\xbf\xbd\"}");
}
