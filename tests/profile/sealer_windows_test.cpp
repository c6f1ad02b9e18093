// The DPAPI sealer of the profile store and the store on top of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/win_windows.hpp"
#include "profile/fixture.hpp"
#include "profile/profile.hpp"
// After windows.h.
#include <dpapi.h>

namespace fs = std::filesystem;

namespace {

// Opens sealed bytes with DPAPI directly, with or without the store's entropy.
bool unprotect(const std::string& sealed, bool withEntropy, std::string& plain) {
  // The input blob borrows the string's own bytes; DATA_BLOB takes a non-const BYTE pointer, hence
  // the casts.
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  // The entropy is copied into a local string so that its data() gives the mutable pointer the
  // blob needs.
  std::string e(profile::kEntropy);
  DATA_BLOB entropy{static_cast<DWORD>(e.size()), reinterpret_cast<BYTE*>(e.data())};
  DATA_BLOB out{};
  // CryptUnprotectData is looked up in crypt32.dll at run time; if the lookup fails, this counts
  // as a failed open.
  auto unprotectData = base::SystemFunc<decltype(::CryptUnprotectData)>(L"crypt32.dll", "CryptUnprotectData");
  if (!unprotectData) return false;
  // The store's entropy is passed only when withEntropy is set, so data sealed with it must fail
  // to open without it.
  if (!unprotectData(&in, nullptr, withEntropy ? &entropy : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                     &out))
    return false;
  plain.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  // DPAPI allocates the output buffer, which is freed with LocalFree once its bytes are copied.
  LocalFree(out.pbData);
  return true;
}

}  // namespace

TEST(DPAPISealer, SealsForTheUserWithTheStoreEntropy) {
  auto sealer = profile::DefaultSealer();
  const std::string plain = "{\n  \"version\": 1,\n  \"ключ\": \"секрет\"\n}";
  auto sealed = sealer->Seal(plain);
  ASSERT_TRUE(sealed) << sealed.error().msg;
  // The sealed bytes must not contain the secret value in clear.
  EXPECT_EQ(sealed->find("секрет"), std::string::npos);
  auto opened = sealer->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().msg;
  EXPECT_EQ(*opened, plain);

  // The file is plain DPAPI output: it opens with the entropy and only with it.
  std::string direct;
  ASSERT_TRUE(unprotect(*sealed, true, direct));
  EXPECT_EQ(direct, plain);
  EXPECT_FALSE(unprotect(*sealed, false, direct));
}

TEST(DPAPISealer, DamagedDataFails) {
  auto sealer = profile::DefaultSealer();
  auto sealed = sealer->Seal("данные");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  // Flipping bits in the last byte corrupts the blob's signature.
  damaged.back() ^= 0x55;  // the blob ends with its signature
  for (const std::string& bad : {damaged, std::string("not sealed at all"), std::string()}) {
    auto r = sealer->Open(bad);
    ASSERT_FALSE(r) << bad.size() << " bytes, opened as " << r->size() << " bytes";
    // rfind with position 0 is a starts-with test: every refusal begins with the DPAPI call's
    // name.
    EXPECT_EQ(r.error().msg.rfind("CryptUnprotectData: ", 0), 0u) << r.error().msg;
  }
}

TEST(DPAPISealer, StoreKeepsServersAcrossOpens) {
  // The folder name carries the process id so that concurrent runs do not share it; the folder is
  // cleared first in case a previous run left it behind.
  fs::path dir = fs::temp_directory_path() / ("quarn-dpapi-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  std::string path = (dir / "servers.dat").string();
  {
    // Opened with only a path, the store uses its default sealer; the inner scope closes this
    // store before the file is read.
    auto st = profile::Store::Open(path);
    ASSERT_TRUE(st) << st.error().msg;
    ASSERT_TRUE((*st)->Add(fixture::FullServer()));
  }
  auto raw = base::ReadFile(path);
  ASSERT_TRUE(raw);
  // The client private key must not appear anywhere in the raw file.
  EXPECT_EQ(raw->find(fixture::FullServer().AWG->ClientPrivateKey), std::string::npos);
  auto again = profile::Store::Open(path);
  ASSERT_TRUE(again) << again.error().msg;
  ASSERT_EQ((*again)->Servers().size(), 1u);
  EXPECT_EQ((*again)->Servers()[0].AWG->ClientPrivateKey, fixture::FullServer().AWG->ClientPrivateKey);
  fs::remove_all(dir);
}
