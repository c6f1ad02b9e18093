/*
 * Tests the journal's redaction, formatting, entry cap, subscriber queues and log file. Each
 * Journal gets fixedNow as its clock, so every timestamp in the expected strings is the same.
 * Entries are kept in memory apart from the file and the subscribers: Close ends file writes and
 * subscriptions, yet later Add calls still reach Entries. Registered secrets and pattern redaction
 * both turn the matched text into ***.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "journal/journal.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {
// A fixed clock: 2026-03-05 07:08:09.012345678 at UTC+3.
base::Time fixedNow() {
  // The entries print this as local time 07:08:09.012, while the JSON form keeps all nine
  // fractional digits and the +03:00 offset.
  auto t = base::ParseRFC3339("2026-03-05T07:08:09.012345678+03:00");
  return *t;
}
}  // namespace

TEST(Journal, RedactionRules) {
  // 32 bytes in unpadded base64 take 43 characters; only a run of exactly that length is masked,
  // with one trailing '=' taken along.
  const std::string key43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/_-abc";
  ASSERT_EQ(key43.size(), 43u);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"password=12345", "password=12345"},                 // five characters stay
      {"password=123456", "password=***"},                  // six go
      {"password = secretvalue rest", "password = *** rest"},
      {"login: Password: \"hunter22\", next", "login: Password: \"***\", next"},
      {R"({"privateKey":"abcdefgh","x":1})", R"({"privateKey":"***","x":1})"},
      {R"({"PRESHAREDKEY": "abcdefgh"})", R"({"PRESHAREDKEY": "***"})"},
      {"private_key=abcdefghij}", "private_key=***}"},
      {"mytoken=abcdefgh", "mytoken=abcdefgh"},            // name glued to a letter is not a secret name
      {"x_token=abcdefgh", "x_token=abcdefgh"},
      {"id {123e4567-e89b-12d3-a456-426614174000} end", "id {***} end"},
      {"123E4567-E89B-12D3-A456-426614174000", "***"},
      {"k " + key43 + " next", "k *** next"},
      {"k " + key43 + ",", "k ***,"},
      {"k \"" + key43 + "\"", "k \"***\""},
      {"k " + key43, "k ***"},
      {"k " + key43 + "=", "k ***"},
      {"k " + key43 + "Q", "k " + key43 + "Q"},             // a longer run is not a key
      {"k " + key43 + "Ж", "k ***Ж"},                        // a letter of another script stays
  };
  for (const auto& c : cases) EXPECT_EQ(journal::RedactPatterns(c.in), c.want) << c.in;
}

TEST(Journal, RegisteredSecretsLongestFirst) {
  journal::Journal j(100, fixedNow);
  j.AddSecret("  abc ");          // three characters after trimming: ignored
  j.AddSecret("pass");
  j.AddSecret("mypassword99");
  j.AddSecret("pass");            // twice is once
  // mypassword99 contains pass: masking the longer secret first yields one ***, where masking pass
  // first would leave my***word99.
  j.Add(journal::kInfo, "APP", "a mypassword99 b pass c abc");
  EXPECT_EQ(j.Entries().back().Text, "a *** b *** c abc");
}

TEST(Journal, FormatsOnlyWithArguments) {
  journal::Journal j(100, fixedNow);
  // Without arguments the text is not formatted, so the lone % stays as written.
  j.Add(journal::kInfo, "APP", "100% готово");
  j.Add(journal::kWarn, "XRAY", "порт %d занят: %v", 443, base::Error("ошибка"));
  auto es = j.Entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Text, "100% готово");
  EXPECT_EQ(es[1].Text, "порт 443 занят: ошибка");
  // String() shows milliseconds only, pads the level to five characters inside its brackets and
  // omits the offset.
  EXPECT_EQ(es[0].String(), "2026-03-05 07:08:09.012 [INFO ] [APP] 100% готово");
  EXPECT_EQ(base::json::Marshal(es[1]),
            R"({"time":"2026-03-05T07:08:09.012345678+03:00","level":"WARN","source":"XRAY","text":"порт 443 занят: ошибка"})");
  // Text() ends each line with CRLF; the log file test below expects LF.
  EXPECT_EQ(j.Text(),
            "2026-03-05 07:08:09.012 [INFO ] [APP] 100% готово\r\n"
            "2026-03-05 07:08:09.012 [WARN ] [XRAY] порт 443 занят: ошибка\r\n");
}

TEST(Journal, CapDropsOldest) {
  // kAppMax+1 entries, n=0 through n=kAppMax: the first is dropped, and the last text ties kAppMax
  // to 20000.
  journal::Journal j(journal::kAppMax, fixedNow);
  for (int i = 0; i <= journal::kAppMax; i++) j.Add(journal::kDebug, "APP", "n=%d", i);
  auto es = j.Entries();
  ASSERT_EQ(es.size(), static_cast<size_t>(journal::kAppMax));
  EXPECT_EQ(es.front().Text, "n=1");
  EXPECT_EQ(es.back().Text, "n=20000");
}

TEST(Journal, SubscribersNeverBlockAdd) {
  journal::Journal j(100, fixedNow);
  // Subscribe takes a queue capacity; with capacity 1 the queue is full after e0.
  auto [slow, cancelSlow] = j.Subscribe(1);
  auto [fast, cancelFast] = j.Subscribe(16);
  for (int i = 0; i < 5; i++) j.Add(journal::kInfo, "APP", "e%d", i);
  // Add drops entries for a full queue instead of waiting, so e1 to e4 never reach it.
  EXPECT_EQ(slow->Size(), 1u);
  EXPECT_EQ(slow->TryRecv()->Text, "e0");  // the full queue missed the rest
  for (int i = 0; i < 5; i++) EXPECT_EQ(fast->TryRecv()->Text, base::Sprintf("e%d", i));
  cancelSlow();
  cancelSlow();  // twice is harmless
  // Cancel closes the queue and detaches it, so the entry added next reaches only the fast
  // subscriber.
  EXPECT_TRUE(slow->Closed());
  j.Add(journal::kInfo, "APP", "after");
  EXPECT_FALSE(slow->TryRecv());
  EXPECT_EQ(fast->TryRecv()->Text, "after");
  ASSERT_TRUE(j.Close());
  EXPECT_TRUE(fast->Closed());
  cancelFast();  // after Close: nothing happens
  j.Add(journal::kInfo, "APP", "kept in memory");
  EXPECT_EQ(j.Entries().back().Text, "kept in memory");
}

TEST(Journal, LogFileLinesAndErrors) {
  testsupport::TempDir tmp("journal");
  const fs::path& dir = tmp.path();
  auto path = (dir / "rizuriri-20260305.log").string();
  journal::Journal j(100, fixedNow);
  j.AddSecret("topsecret");
  ASSERT_TRUE(j.OpenFile(path));
  // The secret is replaced before the line is written, so the file holds ***.
  j.Add(journal::kInfo, "APP", "Старт topsecret");
  j.Add(journal::kError, "AWG", "сбой");
  ASSERT_TRUE(j.Close());
  // After Close this entry stays in memory; the exact file content below shows it was not written.
  j.Add(journal::kInfo, "APP", "not in file");
  EXPECT_EQ(*base::ReadFile(path),
            "2026-03-05 07:08:09.012 [INFO ] [APP] Старт ***\n"
            "2026-03-05 07:08:09.012 [ERROR] [AWG] сбой\n");
  // Appends to an existing file.
  journal::Journal j2(100, fixedNow);
  ASSERT_TRUE(j2.OpenFile(path));
  j2.Add(journal::kInfo, "APP", "again");
  ASSERT_TRUE(j2.Close());
  EXPECT_NE(base::ReadFile(path)->find("[APP] again\n"), std::string::npos);
  // A file that cannot be opened is the caller's error.
  EXPECT_FALSE(j2.OpenFile((dir / "missing" / "x.log").string()));
}
