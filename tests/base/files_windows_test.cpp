/*
 * Windows side of the file tests. OwnerOnly reads a path's DACL through GetNamedSecurityInfoW and
 * hands the descriptor to ownerOnlyDescriptor, and the shared file tests rely on it for new
 * folders and files. ownerOnlyDescriptor requires a protected DACL with exactly one allow entry
 * that gives full file access to the SID reported by base::CurrentUserSid. The same check runs
 * directly on the attributes of base::OwnerOnly, whose entry must also pass on to child files and
 * folders. Further tests cover path joining, Windows error text and UTF-8/UTF-16 conversion.
 */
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

namespace {
// Owner-only on Windows: a protected DACL whose only entry gives the current
// user full access, passed on to what is created inside.
::testing::AssertionResult ownerOnlyDescriptor(const std::string& what, PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return ::testing::AssertionFailure() << what << ": unreadable descriptor";
  // SE_DACL_PROTECTED keeps the parent's entries from being merged in, so the single entry checked
  // below is the whole DACL.
  if (!(control & SE_DACL_PROTECTED)) return ::testing::AssertionFailure() << what << ": the DACL inherits entries";
  // A null DACL grants everyone access, so it fails here just like any entry count other than one.
  if (!present || !dacl || dacl->AceCount != 1) return ::testing::AssertionFailure() << what << ": not exactly one entry";
  void* ace = nullptr;
  if (!GetAce(dacl, 0, &ace)) return ::testing::AssertionFailure() << what << ": unreadable entry";
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  // Mask must contain every FILE_ALL_ACCESS bit; extra bits do not fail the check.
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
    return ::testing::AssertionFailure() << what << ": the entry does not allow full access";
  wchar_t* sid = nullptr;
  // The SID starts at SidStart inside the entry. If the conversion fails, sid stays null and who
  // stays empty, which fails the comparison below.
  ConvertSidToStringSidW(&allowed->SidStart, &sid);
  std::string who = sid ? base::Narrow(sid) : "";
  // The string from ConvertSidToStringSidW is released with LocalFree.
  if (sid) LocalFree(sid);
  if (who.empty() || who != base::CurrentUserSid())
    return ::testing::AssertionFailure() << what << ": the entry is for " << who;
  return ::testing::AssertionSuccess();
}
}  // namespace

::testing::AssertionResult OwnerOnly(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << p << ": " << base::WinErrorText(rc);
  auto r = ownerOnlyDescriptor(p.string(), sd);
  // The descriptor from GetNamedSecurityInfoW is released with LocalFree after the check has
  // produced its result.
  LocalFree(sd);
  return r;
}

// The attributes given to CreateFileW and CreateDirectoryW, checked where the
// files themselves cannot be (Wine keeps no descriptors on files).
TEST(FilesWindows, OwnerOnlyAttributes) {
  base::OwnerOnly sa;
  ASSERT_NE(sa.get(), nullptr);
  // Handles opened with these attributes are not inherited by child processes.
  EXPECT_FALSE(sa.get()->bInheritHandle);
  EXPECT_TRUE(ownerOnlyDescriptor("OwnerOnly", sa.get()->lpSecurityDescriptor));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa.get()->lpSecurityDescriptor, &present, &dacl, &defaulted));
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto flags = static_cast<ACE_HEADER*>(ace)->AceFlags;
  // Both flags must be set, so the entry reaches files (object) and folders (container) created
  // inside.
  EXPECT_EQ(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

TEST(FilesWindows, PathsAndErrorsAreWindowsOnes) {
  // A backslash is added only when the base has no trailing separator; a trailing forward slash
  // also counts as one.
  EXPECT_EQ(base::JoinPath("C:\\data", "prefs.json"), "C:\\data\\prefs.json");
  EXPECT_EQ(base::JoinPath("C:\\data\\", "prefs.json"), "C:\\data\\prefs.json");
  EXPECT_EQ(base::JoinPath("C:/data/", "prefs.json"), "C:/data/prefs.json");
  auto r = base::ReadFile("C:\\no\\such\\folder\\file.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrNotExist));
  // The error text carries the path that was asked for.
  EXPECT_NE(r.error().msg.find("C:\\no\\such\\folder\\file.json"), std::string::npos);
  EXPECT_FALSE(base::CurrentUserSid().empty());
}

TEST(FilesWindows, WideTextRoundTrip) {
  std::string s = "QUARN_VPN — данные ✓ 😀";
  // The string includes a character outside the BMP, so the round trip also covers UTF-16
  // surrogate pairs.
  EXPECT_EQ(base::Narrow(base::Widen(s)), s);
  // The one Cyrillic letter becomes the single UTF-16 code unit 0x044F.
  EXPECT_EQ(base::Widen("я"), std::wstring(L"\u044f"));
  EXPECT_EQ(base::Narrow(L""), "");
}
