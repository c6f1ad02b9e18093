// The Windows desktop operations against the system itself.
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/win_windows.hpp"
#include "winsys/winsys.hpp"
#include "winsys/winsys_windows.hpp"

// copyUTF16 cuts the text so the array's last unit is always NUL; "QUARN" is 5 units plus NUL and
// exactly fills the 6.
TEST(WinsysWindows, UTF16Copies) {
  struct Case {
    const char* text;
    std::wstring want;  // what the 6-unit array holds up to its NUL
  } cases[] = {
      {"", L""},
      {"Щит", L"Щит"},
      {"QUARN", L"QUARN"},        // exactly fills the array with its NUL
      {"QUARN VPN", L"QUARN"},    // cut, last unit NUL
  };
  for (const auto& c : cases) {
    wchar_t buf[6];
    std::fill(std::begin(buf), std::end(buf), L'#');
    winsys::copyUTF16(buf, c.text);
    EXPECT_EQ(std::wstring(buf), c.want) << c.text;
    // The '#' fill would show here if the NUL were missing.
    EXPECT_EQ(buf[c.want.size()], L'\0') << c.text;
  }
  std::wstring list = winsys::utf16z({"Программы (*.exe)", "*.exe"});
  // Each string ends in its own NUL and one more closes the list: 17 + 1 + 5 + 1 + 1 gives 25
  // units.
  EXPECT_EQ(list, std::wstring(L"Программы (*.exe)\0*.exe\0\0", 25));
  // An empty list is just the closing NUL.
  EXPECT_EQ(winsys::utf16z({}), std::wstring(1, L'\0'));
}

TEST(WinsysWindows, SingleInstanceHoldsTheLocalName) {
  // The first call returns false and keeps the named mutex open.
  ASSERT_FALSE(winsys::AlreadyRunning(""));
  // The name is now taken: another opener sees it exist.
  HANDLE other = CreateMutexW(nullptr, FALSE, L"Local\\QUARN_VPN_UI");
  // GetLastError is read at once, before any other call can change it.
  DWORD err = GetLastError();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Closing this second handle leaves the first claim's handle, and so the name, in place.
  CloseHandle(other);
  // Asking again keeps our claim.
  EXPECT_FALSE(winsys::AlreadyRunning(""));
}

TEST(WinsysWindows, LocaleHasLanguageAndRegion) {
  std::string loc = winsys::Locale();
  EXPECT_NE(loc.find('-'), std::string::npos) << loc;
}

TEST(WinsysWindows, IconOfAFileWithoutIcons) {
  wchar_t self[MAX_PATH];
  // This is the path of the running test program, which carries no icon.
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto r = winsys::ExeIconPNG(base::Narrow(self), 48);
  ASSERT_FALSE(r);
  // A missing file gives the same message as a file without icons.
  EXPECT_EQ(r.error().msg, "у файла нет значка");
  auto missing = winsys::ExeIconPNG("C:\\no\\such\\program.exe", 48);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "у файла нет значка");
}

TEST(WinsysWindows, IconOfASystemProgramIsAPNGOfTheSize) {
  wchar_t dir[MAX_PATH];
  GetSystemDirectoryW(dir, MAX_PATH);
  std::string notepad = base::JoinPath(base::Narrow(dir), "notepad.exe");
  // The test is skipped where notepad.exe is absent.
  if (!base::FileExists(notepad)) GTEST_SKIP() << "no " << notepad;
  auto png = winsys::ExeIconPNG(notepad, 48);
  ASSERT_TRUE(png) << png.error().msg;
  // 24 bytes covers the signature and the start of the header chunk that holds width and height.
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  int w = 0, h = 0, channels = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()),
                                            static_cast<int>(png->size()), &w, &h, &channels, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(channels, 4);
  // A program icon has a see-through background around an opaque picture.
  int clear = 0, opaque = 0;
  // Only fully clear (0) and fully opaque (255) alpha values are counted.
  for (int i = 0; i < w * h; i++) {
    clear += px[i * 4 + 3] == 0;
    opaque += px[i * 4 + 3] == 255;
  }
  stbi_image_free(px);
  EXPECT_GT(clear, 0);
  EXPECT_GT(opaque, 0);
}

// findAppWindows lists only visible windows of class Chrome_WidgetWin_1 titled exactly "QUARN
// VPN". FocusAppWindow returns false when there is none and restores a minimised one.
TEST(WinsysWindows, FindsOnlyVisibleWindowsWithTitleAndClass) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  // The class is registered here so the test can make windows of that class name.
  if (!RegisterClassW(&wc)) GTEST_SKIP() << "no window class: " << GetLastError();
  auto make = [&](const wchar_t* cls, const wchar_t* title, bool visible) {
    HWND w = CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    // Visible windows are shown minimised so the restore can be checked.
    if (w && visible) ShowWindow(w, SW_SHOWMINIMIZED);
    return w;
  };
  HWND hidden = make(L"Chrome_WidgetWin_1", L"QUARN VPN", false);
  if (!hidden) GTEST_SKIP() << "no windows here: " << GetLastError();
  // Only a hidden match exists, so there is nothing to focus.
  EXPECT_FALSE(winsys::FocusAppWindow());
  HWND otherTitle = make(L"Chrome_WidgetWin_1", L"QUARN VPN 2", true);
  HWND otherClass = make(L"STATIC", L"QUARN VPN", true);
  // A longer title or the STATIC class does not match.
  EXPECT_TRUE(winsys::findAppWindows().empty());
  HWND app = make(L"Chrome_WidgetWin_1", L"QUARN VPN", true);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(winsys::findAppWindows(), std::vector<HWND>{app});
  // A minimised window comes back.
  ASSERT_TRUE(IsIconic(app));
  EXPECT_TRUE(winsys::FocusAppWindow());
  EXPECT_FALSE(IsIconic(app));
  // Handles that failed to be created are null and are skipped.
  for (HWND w : {hidden, otherTitle, otherClass, app})
    if (w) DestroyWindow(w);
  // Unregistering lets a later run register the class again.
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}
