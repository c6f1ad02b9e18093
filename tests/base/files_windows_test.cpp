#include <gtest/gtest.h>
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/win_windows.hpp"

// Owner-only on Windows: a protected DACL whose only entry gives the current
// user full access.
::testing::AssertionResult OwnerOnly(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << p << ": " << base::WinErrorText(rc);
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } free{sd};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if (!(control & SE_DACL_PROTECTED)) return ::testing::AssertionFailure() << p << ": the DACL inherits entries";
  if (!dacl || dacl->AceCount != 1) return ::testing::AssertionFailure() << p << ": not exactly one entry";
  void* ace = nullptr;
  if (!GetAce(dacl, 0, &ace)) return ::testing::AssertionFailure() << p << ": unreadable entry";
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
    return ::testing::AssertionFailure() << p << ": the entry does not allow full access";
  wchar_t* sid = nullptr;
  ConvertSidToStringSidW(&allowed->SidStart, &sid);
  std::string who = sid ? base::Narrow(sid) : "";
  if (sid) LocalFree(sid);
  if (who != base::CurrentUserSid()) return ::testing::AssertionFailure() << p << ": the entry is for " << who;
  return ::testing::AssertionSuccess();
}

TEST(FilesWindows, PathsAndErrorsAreWindowsOnes) {
  EXPECT_EQ(base::JoinPath("C:\\data", "prefs.json"), "C:\\data\\prefs.json");
  EXPECT_EQ(base::JoinPath("C:\\data\\", "prefs.json"), "C:\\data\\prefs.json");
  EXPECT_EQ(base::JoinPath("C:/data/", "prefs.json"), "C:/data/prefs.json");
  auto r = base::ReadFile("C:\\no\\such\\folder\\file.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrNotExist));
  EXPECT_NE(r.error().msg.find("C:\\no\\such\\folder\\file.json"), std::string::npos);
  EXPECT_FALSE(base::CurrentUserSid().empty());
}

TEST(FilesWindows, WideTextRoundTrip) {
  std::string s = "QUARN_VPN — данные ✓ 😀";
  EXPECT_EQ(base::Narrow(base::Widen(s)), s);
  EXPECT_EQ(base::Widen("я"), std::wstring(L"\u044f"));
  EXPECT_EQ(base::Narrow(L""), "");
}
