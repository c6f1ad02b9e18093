/*
 * Tests the profile store, which keeps server records and selection settings in one sealed file
 * that Store::Open loads through a Sealer and that is rewritten after every successful change.
 * StoreTest gives each test a fresh temporary folder. The data file sits under data/ and the key
 * folder under home-a, and neither is created up front. open() builds a store with the platform
 * sealer unless a test passes its own. PlainSealer lets tests read and inject the stored JSON text
 * directly and can be told to fail sealing. The tests cover adding, replacing, removing,
 * selecting, refused edits, failed saves, damaged files and keys, and concurrent changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "profile/fixture.hpp"
#include "profile/keyfile.hpp"
#include "profile/profile.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Passes the text through unchanged and remembers it, so tests can read the
// document the store writes; fails on demand.
class PlainSealer : public profile::Sealer {
 public:
  // Only a successful seal updates last, so last always holds the text of the most recent save
  // that got past sealing.
  base::Result<std::string> Seal(std::string_view plain) override {
    if (failSeal) return base::Fail("печать недоступна");
    last = std::string(plain);
    return std::string(plain);
  }
  base::Result<std::string> Open(std::string_view sealed) override { return std::string(sealed); }
  std::string last;
  bool failSeal = false;
};

// Starts from the full fixture so the record passes validation; only the id changes, and the name
// is set equal to the host, which is what the Add matching below keys on.
profile::Server serverAt(std::string id, std::string host) {
  auto s = fixture::FullServer();
  s.ID = std::move(id);
  s.Name = host;
  s.Host = std::move(host);
  return s;
}

std::vector<std::string> ids(const std::vector<profile::Server>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.ID);
  return out;
}

#ifndef _WIN32
// Masking with fs::perms::all keeps only the nine rwx bits (0777), so special bits cannot affect
// the octal comparisons.
unsigned modeOf(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(st.permissions() & fs::perms::all);
}
#endif

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<testsupport::TempDir>("profile");
    root = tmp->path();
    path = (root / "data" / "servers.dat").string();
    // Neither folder is created here; several tests check that opening alone leaves them absent.
    keyDir = (root / "home-a" / "quarn-vpn").string();
  }

  // The platform's own sealer: a key file under keyDir on Linux, the user's
  // DPAPI key on Windows.
  std::shared_ptr<profile::Sealer> platformSealer() {
#ifdef _WIN32
    return profile::DefaultSealer();
#else
    return std::make_shared<profile::KeyFileSealer>(keyDir);
#endif
  }

  // A failed open is recorded as a test failure and gives nullptr, so the caller's ASSERT_TRUE
  // stops the test instead of dereferencing it.
  std::unique_ptr<profile::Store> open(std::shared_ptr<profile::Sealer> sealer = nullptr) {
    if (!sealer) sealer = platformSealer();
    auto st = profile::Store::Open(path, sealer);
    EXPECT_TRUE(st) << st.error().msg;
    return st ? std::move(*st) : nullptr;
  }

  std::unique_ptr<testsupport::TempDir> tmp;
  fs::path root;
  std::string path, keyDir;
};

}  // namespace

TEST_F(StoreTest, MissingFileGivesEmptyStoreAndWritesNothing) {
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_THAT(st->Servers(), IsEmpty());
  EXPECT_EQ(st->Settings().SelectedID, "");
  EXPECT_FALSE(st->Get("srv-1"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(root / "home-a"));  // the key is made by the first save
}

TEST_F(StoreTest, SealedFileSurvivesReopenAndHidesItsSecrets) {
  auto st = open();
  ASSERT_TRUE(st->Add(fixture::FullServer()));
  // Select's second argument is the pin flag, which is read back as PinSelected after reopening.
  ASSERT_TRUE(st->Select("srv-1700000000123456789", true));

  const std::string raw = *base::ReadFile(path);
  // Each secret the fixture lists, and the host address, must be absent from the bytes on disk,
  // which shows the whole document is sealed and not only some fields.
  for (const auto& secret : fixture::FullServer().Secrets()) EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  EXPECT_EQ(raw.find("203.0.113.5"), std::string::npos);
#ifndef _WIN32  // Windows keeps owner-only in ACLs (base tests) and its key in DPAPI
  // Owner-only modes: 0600 for files, 0700 for folders, both for the data and for the key.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root / "data"), 0700u);
  EXPECT_EQ(modeOf(keyDir), 0700u);
  EXPECT_EQ(modeOf(fs::path(keyDir) / "servers.key"), 0600u);
  // The key file holds exactly 32 raw bytes.
  EXPECT_EQ(fs::file_size(fs::path(keyDir) / "servers.key"), 32u);
#endif
  // The atomic write's temporary file must be gone after a successful save.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto again = open();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Servers().size(), 1u);
  // Comparing the marshalled JSON checks every field of the record round-trips, not just a few.
  EXPECT_EQ(base::json::Marshal(again->Servers()[0]), base::json::Marshal(fixture::FullServer()));
  EXPECT_EQ(again->Settings().SelectedID, "srv-1700000000123456789");
  EXPECT_TRUE(again->Settings().PinSelected);
}

// Names are UTF-8 throughout; the first save makes the Cyrillic folder itself
// and no other (Windows once read the name in its ANSI code page).
TEST_F(StoreTest, SavesIntoAFolderWithCyrillicLettersAndMakesNoOther) {
  // The path is built as a UTF-8 string joined with '/', so this only passes if the store treats
  // the narrow path as UTF-8 when making folders and files.
  const std::string dir = (root / "data").string() + "/Мои данные";
  path = dir + "/servers.dat";
  auto st = open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Add(fixture::FullServer()));
  EXPECT_TRUE(base::ReadFile(path)) << path;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "data")) {
    // u8string yields the UTF-8 bytes, which are copied into std::string so they compare with the
    // UTF-8 literal below.
    auto u8 = e.path().filename().u8string();
    names.emplace_back(u8.begin(), u8.end());
  }
  EXPECT_THAT(names, ElementsAre("Мои данные"));
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Servers().size(), 1u);
}

TEST_F(StoreTest, DocumentForm) {
  auto sealer = std::make_shared<PlainSealer>();
  auto st = open(sealer);
  auto s = serverAt("srv-1", "h1");
  // With VLESS reset and DNS empty, the expected text shows that an absent optional block is left
  // out entirely while an empty list is written as null.
  s.VLESS.reset();
  s.AWG->DNS.clear();
  ASSERT_TRUE(st->Add(s));
  // Exact text of the saved document: two-space indentation, keys in the order shown, and
  // selectedId already set to the only server by the first Add.
  EXPECT_EQ(sealer->last, R"({
  "version": 1,
  "servers": [
    {
      "id": "srv-1",
      "name": "h1",
      "host": "h1",
      "createdAt": "2024-03-05T10:20:30.1234Z",
      "hostKey": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhvc3RrZXk",
      "awg": {
        "port": 51820,
        "serverPublicKey": "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
        "clientPrivateKey": "Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=",
        "presharedKey": "cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLXh4eHg=",
        "clientAddress": "10.8.0.2/32",
        "dns": null,
        "mtu": 1380,
        "obfuscation": {
          "jc": 5,
          "jmin": 50,
          "jmax": 1000,
          "s1": 42,
          "s2": 77,
          "h1": 1234567,
          "h2": 2345678,
          "h3": 3456789,
          "h4": 4567890
        }
      },
      "preferred": "vless-reality",
      "auto": true
    }
  ],
  "settings": {
    "selectedId": "srv-1",
    "pinSelected": false
  }
})");
}

TEST_F(StoreTest, EmptyServerListAsNullOrEmptyArray) {
  // The cases are a null server list, differently cased keys with an unknown field and another
  // version number, and an empty object; none is refused and each loads with no servers.
  for (const char* doc : {R"({"version":1,"servers":null,"settings":{"selectedId":""}})",
                          R"({"Version":7,"SERVERS":[],"unknown":true})", R"({})"}) {
    // Written through WriteFileAtomic and read back with PlainSealer, so the file holds the bare
    // JSON text.
    ASSERT_TRUE(base::MkdirAll((root / "data").string()));
    ASSERT_TRUE(base::WriteFileAtomic(path, doc));
    auto st = open(std::make_shared<PlainSealer>());
    ASSERT_TRUE(st) << doc;
    EXPECT_THAT(st->Servers(), IsEmpty()) << doc;
  }
}

TEST_F(StoreTest, FirstAddSelectsLaterAddsKeepSelection) {
  auto st = open(std::make_shared<PlainSealer>());
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  EXPECT_EQ(st->Settings().SelectedID, "srv-1");
  EXPECT_FALSE(st->Settings().PinSelected);
  ASSERT_TRUE(st->Add(serverAt("srv-2", "h2")));
  EXPECT_EQ(st->Settings().SelectedID, "srv-1");
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-1", "srv-2"));
  // With the selection cleared, the next new server is selected, the pin untouched.
  ASSERT_TRUE(st->Select("srv-2", true));
  // Removing the selected srv-2 clears the selection and its pin, so srv-3 becomes selected again
  // by being the next addition.
  ASSERT_TRUE(st->Remove("srv-2"));
  ASSERT_TRUE(st->Remove("srv-1"));
  ASSERT_TRUE(st->Add(serverAt("srv-3", "h3")));
  EXPECT_EQ(st->Settings().SelectedID, "srv-3");
}

TEST_F(StoreTest, AddReplacesSameHostOrSameIdInPlaceKeepingStoredId) {
  auto st = open(std::make_shared<PlainSealer>());
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  ASSERT_TRUE(st->Add(serverAt("srv-2", "h2")));
  ASSERT_TRUE(st->Add(serverAt("srv-3", "h3")));
  ASSERT_TRUE(st->Select("srv-2", true));

  // Same host, new id: replaces srv-2 in place and takes its id; old data gone.
  auto repl = serverAt("srv-99", "h2");
  repl.Name = "new name";
  // The cleared host key and VLESS block show the stored record is replaced as a whole, not merged
  // with the new one.
  repl.HostKey.clear();
  repl.VLESS.reset();
  ASSERT_TRUE(st->Add(repl));
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-1", "srv-2", "srv-3"));
  auto got = st->Get("srv-2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "new name");
  EXPECT_EQ(got->HostKey, "");
  EXPECT_FALSE(got->VLESS);
  // The incoming id srv-99 is discarded in favour of the stored id.
  EXPECT_FALSE(st->Get("srv-99"));
  EXPECT_EQ(st->Settings().SelectedID, "srv-2");
  EXPECT_TRUE(st->Settings().PinSelected);

  // Same id, new host: replaces that record.
  ASSERT_TRUE(st->Add(serverAt("srv-3", "h3-moved")));
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-1", "srv-2", "srv-3"));
  EXPECT_EQ(st->Get("srv-3")->Host, "h3-moved");

  // The first match wins: the id matches srv-1, the host matches srv-3.
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h3-moved")));
  EXPECT_EQ(st->Get("srv-1")->Host, "h3-moved");
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-1", "srv-2", "srv-3"));
}

TEST_F(StoreTest, AddRejectsInvalidRecordUnchangedAndStoresNothing) {
  auto sealer = std::make_shared<PlainSealer>();
  auto st = open(sealer);
  auto bad = serverAt("srv-1", "h1");
  // S2 equal to S1 plus 56 is a combination the validator refuses; the exact message is checked,
  // and no selection, server or file may result.
  bad.AWG->Obf.S2 = bad.AWG->Obf.S1 + 56;
  auto r = st->Add(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "AmneziaWG: S1+56 не должно равняться S2");
  EXPECT_THAT(st->Servers(), IsEmpty());
  EXPECT_EQ(st->Settings().SelectedID, "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, RemoveKeepsOrderAndClearsSelectionOfRemovedServer) {
  auto st = open(std::make_shared<PlainSealer>());
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(st->Add(serverAt("srv-" + std::to_string(i), "h" + std::to_string(i))));
  ASSERT_TRUE(st->Select("srv-3", true));

  ASSERT_TRUE(st->Remove("srv-1"));
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-2", "srv-3"));
  EXPECT_EQ(st->Settings().SelectedID, "srv-3");
  EXPECT_TRUE(st->Settings().PinSelected);

  // Removing the selected server resets both the selected id and the pin.
  ASSERT_TRUE(st->Remove("srv-3"));
  EXPECT_THAT(ids(st->Servers()), ElementsAre("srv-2"));
  EXPECT_EQ(st->Settings().SelectedID, "");
  EXPECT_FALSE(st->Settings().PinSelected);

  auto again = open(std::make_shared<PlainSealer>());
  EXPECT_THAT(ids(again->Servers()), ElementsAre("srv-2"));
  EXPECT_EQ(again->Settings().SelectedID, "");
}

TEST_F(StoreTest, UnknownIdIsReportedByEveryChange) {
  auto st = open(std::make_shared<PlainSealer>());
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  bool called = false;
  // All three calls run before any result is checked, in declaration order; each must fail with
  // the same not-found message.
  const base::Result<void> results[] = {
      st->Remove("srv-x"),
      st->Select("srv-x", true),
      st->UpdateServer("srv-x", [&](profile::Server&) { called = true; }),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "сервер srv-x не найден");
  }
  // The mutator is never called for an unknown id, and the failed Select leaves the selection set
  // by the first Add.
  EXPECT_FALSE(called);
  EXPECT_EQ(st->Settings().SelectedID, "srv-1");
  EXPECT_FALSE(st->Settings().PinSelected);
}

TEST_F(StoreTest, UpdateServerStoresValidChangesOnly) {
  auto st = open(std::make_shared<PlainSealer>());
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  // The mutator edits the stored record; the result is validated before the store keeps it.
  ASSERT_TRUE(st->UpdateServer("srv-1", [](profile::Server& s) {
    s.Preferred = profile::kAmneziaWG;
    s.Auto = false;
  }));
  EXPECT_EQ(st->Get("srv-1")->Preferred, "amneziawg");
  EXPECT_FALSE(st->Get("srv-1")->Auto);

  // A change that breaks the record is refused and leaves no trace, neither
  // in memory nor in a later save.
  auto r = st->UpdateServer("srv-1", [](profile::Server& s) {
    s.Preferred = "xyz";
    // Port 0 makes the VLESS parameters incomplete, so the whole edit is refused, including the
    // unrelated Preferred change.
    s.VLESS->Port = 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "неполные параметры VLESS + REALITY");
  EXPECT_EQ(st->Get("srv-1")->VLESS->Port, 443);
  EXPECT_EQ(st->Get("srv-1")->Preferred, "amneziawg");
  // The Select triggers another save, and the reopened store proves that the refused edit did not
  // linger in memory to be written then.
  ASSERT_TRUE(st->Select("srv-1", false));
  auto again = open(std::make_shared<PlainSealer>());
  EXPECT_EQ(again->Get("srv-1")->VLESS->Port, 443);
  EXPECT_EQ(again->Get("srv-1")->Preferred, "amneziawg");
}

TEST_F(StoreTest, CopiesAreIndependentOfTheStore) {
  auto st = open(std::make_shared<PlainSealer>());
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  // Get and Servers return copies, so editing the copy or the returned vector leaves the stored
  // record untouched.
  auto copy = *st->Get("srv-1");
  copy.VLESS->UUID = "changed";
  st->Servers()[0].AWG->Port = 1;
  EXPECT_EQ(st->Get("srv-1")->VLESS->UUID, fixture::FullServer().VLESS->UUID);
  EXPECT_EQ(st->Get("srv-1")->AWG->Port, 51820);
}

TEST_F(StoreTest, FailedSaveKeepsPreviousFile) {
  auto sealer = std::make_shared<PlainSealer>();
  auto st = open(sealer);
  ASSERT_TRUE(st->Add(serverAt("srv-1", "h1")));
  const std::string before = *base::ReadFile(path);

  // The temporary file cannot be created: a folder stands in its place.
  fs::create_directory(path + ".tmp");
  auto r = st->Add(serverAt("srv-2", "h2"));
  ASSERT_FALSE(r);
  // The failed write must leave the previous file byte for byte.
  EXPECT_EQ(*base::ReadFile(path), before);
  fs::remove(path + ".tmp");

  // A sealing failure is returned as it is.
  sealer->failSeal = true;
  // With sealing failing, the error text from the sealer is returned unchanged, and the file still
  // holds the state from before.
  r = st->Remove("srv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "печать недоступна");
  EXPECT_EQ(*base::ReadFile(path), before);

  auto again = open(std::make_shared<PlainSealer>());
  // Neither failed change reached the disk: the reopened store still has only srv-1.
  EXPECT_THAT(ids(again->Servers()), ElementsAre("srv-1"));
}

#ifndef _WIN32
// The key file sealer of Linux (the DPAPI sealer has tests of its own).
TEST_F(StoreTest, DamagedOrForeignFileIsRefusedAndLeftAlone) {
  {
    auto st = open();
    ASSERT_TRUE(st->Add(fixture::FullServer()));
  }
  const std::string good = *base::ReadFile(path);
  const std::string keyPath = (fs::path(keyDir) / "servers.key").string();
  const std::string key = *base::ReadFile(keyPath);

  // Every refusal names the path after a fixed prefix, carries the given reason and keeps a nested
  // cause.
  auto expectRefused = [&](std::shared_ptr<profile::Sealer> sealer, const std::string& why) {
    auto st = profile::Store::Open(path, std::move(sealer));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().msg, StartsWith("расшифровка " + path + ": "));
    EXPECT_THAT(st.error().msg, HasSubstr(why));
    ASSERT_TRUE(st.error().cause);
  };

  // Every single flipped byte, in the header, the body and the tag.
  for (size_t i : {size_t{0}, size_t{5}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[i] ^= 0x01;
    ASSERT_TRUE(base::WriteFileAtomic(path, bad));
    expectRefused(std::make_shared<profile::KeyFileSealer>(keyDir), i == 0 ? "формат" : "повреждены");
    // A refused file is never rewritten.
    EXPECT_EQ(*base::ReadFile(path), bad);
  }
  // Cut short.
  ASSERT_TRUE(base::WriteFileAtomic(path, good.substr(0, 20)));
  expectRefused(std::make_shared<profile::KeyFileSealer>(keyDir), "формат");
  ASSERT_TRUE(base::WriteFileAtomic(path, good));

  // Another user's key: that user already has a key of their own.
  auto other = std::make_shared<profile::KeyFileSealer>((root / "home-b" / "quarn-vpn").string());
  // Sealing once creates that user's key, so opening with it meets a different key and not a
  // missing one.
  ASSERT_TRUE(other->Seal("x"));
  expectRefused(other, "другого пользователя");

  // An account that never had a key gets none made by opening.
  auto fresh = std::make_shared<profile::KeyFileSealer>((root / "home-c" / "quarn-vpn").string());
  // A sealer with no key reports it as not found, and opening creates neither a key nor its
  // folder.
  expectRefused(fresh, "не найден");
  EXPECT_FALSE(fs::exists(root / "home-c"));

  // Nothing was overwritten along the way, and the right key still opens it.
  EXPECT_EQ(*base::ReadFile(path), good);
  EXPECT_EQ(*base::ReadFile(keyPath), key);
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Servers().size(), 1u);
}

TEST_F(StoreTest, DamagedKeyIsNeitherUsedNorReplaced) {
  ASSERT_TRUE(base::MkdirAll(keyDir));
  const std::string keyPath = (fs::path(keyDir) / "servers.key").string();
  // A five-byte key is too short; sealing must refuse it and leave the file as it was instead of
  // writing a new key.
  ASSERT_TRUE(base::WriteFileAtomic(keyPath, "short"));
  profile::KeyFileSealer sealer(keyDir);
  auto r = sealer.Seal("data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "ключ " + keyPath + " повреждён");
  EXPECT_EQ(*base::ReadFile(keyPath), "short");
}

TEST_F(StoreTest, SealerRoundTripUsesFreshNonces) {
  profile::KeyFileSealer sealer(keyDir);
  // The text ends with non-ASCII bytes, so the round trip is checked on arbitrary bytes and not
  // only on ASCII.
  const std::string plain = "{\"version\": 1}\n\xd0\x9f";
  auto a = sealer.Seal(plain);
  auto b = sealer.Seal(plain);
  ASSERT_TRUE(a && b);
  // Two seals of the same text differ because each draws a fresh nonce; both still open to the
  // original.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*sealer.Open(*a), plain);
  EXPECT_EQ(*sealer.Open(*b), plain);
  // Empty plaintext seals and opens back to empty.
  EXPECT_EQ(*sealer.Open(*sealer.Seal("")), "");
}

#endif

TEST_F(StoreTest, UnreadableJsonIsAParseError) {
  auto sealer = platformSealer();
  ASSERT_TRUE(base::MkdirAll((root / "data").string()));
  // Three failures: text that is not JSON, servers given as an object, and a port given as a
  // string. Each is sealed with the real sealer so decryption passes and only parsing fails.
  for (const char* doc : {"{not json", R"({"servers": {"id": "x"}})", R"({"servers": [{"vless": {"port": "443"}}]})"}) {
    // The sealer itself writes no key before its first Seal; this call creates it.
    ASSERT_TRUE(base::WriteFileAtomic(path, *sealer->Seal(doc)));
    auto st = profile::Store::Open(path, sealer);
    ASSERT_FALSE(st) << doc;
    EXPECT_THAT(st.error().msg, StartsWith("разбор " + path + ": ")) << doc;
  }
}

TEST_F(StoreTest, ConcurrentChangesAreAllKept) {
  auto st = open();
  // Four workers each add ten servers with unique ids and hosts, so no addition replaces another
  // and the expected total is 40.
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; i++) {
        std::string id = "srv-" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(st->Add(serverAt(id, "host-" + id)));
        EXPECT_TRUE(st->Select(id, i % 2 == 0));
        (void)st->Servers();
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them before the counts are read.
  workers.clear();
  EXPECT_EQ(st->Servers().size(), 40u);
  auto again = open();
  EXPECT_EQ(again->Servers().size(), 40u);
  // Whatever order the selections landed in, the saved selection must name a stored server.
  EXPECT_TRUE(again->Get(again->Settings().SelectedID));
}

#ifndef _WIN32
TEST(KeyDir, XdgDataHomeThenHome) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copies are taken because later setenv calls may invalidate the pointers that getenv returned.
  std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";

  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("HOME", "/home/u", 1);
  // An absolute XDG_DATA_HOME wins over HOME.
  EXPECT_EQ(profile::DefaultKeyDir(), "/x/data/quarn-vpn");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is ignored, just like an unset one, in favour of HOME/.local/share.
  EXPECT_EQ(profile::DefaultKeyDir(), "/home/u/.local/share/quarn-vpn");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(profile::DefaultKeyDir(), "/home/u/.local/share/quarn-vpn");

  if (oldXdg) ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}
#endif
