// Windows versions of the desktop operations: a named mutex for the single
// instance, the system's message box, open-file dialog, locale and sounds, the
// Task Scheduler for the start at logon, icon extraction and the program's
// Edge window. Functions outside kernel32 are bound at first use, so a missing
// one fails only the operation that needs it.
#include "winsys/winsys_windows.hpp"

#include <commdlg.h>
#include <ole2.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "winsys/rules.hpp"
#include "winsys/winsys.hpp"

namespace winsys {

namespace {

constexpr const wchar_t* kUser32 = L"user32.dll";
constexpr const wchar_t* kGdi32 = L"gdi32.dll";
constexpr const wchar_t* kComdlg32 = L"comdlg32.dll";
constexpr const wchar_t* kOle32 = L"ole32.dll";

#define QUARN_SYSFN(dll, fn) base::SystemFunc<decltype(::fn)>(dll, #fn)

// Builds the error for a system function that could not be bound.
base::Error missingFunc(const char* name) { return base::Errorf("нет системной функции %s", name); }

// Text of a console program in the OEM code page as UTF-8.
std::string fromOEM(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures; when it fails, the bytes are returned unchanged instead of being
  // converted.
  int n = MultiByteToWideChar(CP_OEMCP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::string(s);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return base::Narrow(w);
}

// Runs schtasks.exe hidden; the error carries the combined output.
base::Result<void> schtasks(const std::vector<std::string>& args, bool missingIsOk) {
  base::ProcessOptions o;
  o.argv = {"schtasks.exe"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Standard error is merged into the output so that the error text and taskMissing see both
  // streams.
  o.stderrToStdout = true;
  o.hideWindow = true;
  auto r = base::Run(base::Context::Background(), o);
  // A failure to launch schtasks.exe has no output, so the text after the colon is empty.
  if (!r) return base::Fail("Планировщик заданий: %v: %s", r.error(), "");
  if (r->status.Success()) return {};
  std::string out = fromOEM(r->out);
  // With missingIsOk, deleting a task that does not exist counts as success.
  if (missingIsOk && taskMissing(out)) return {};
  return base::Fail("Планировщик заданий: %v: %s", base::Errorf("код завершения %d", r->status.code),
                    std::string(base::TrimSpace(out)));
}

// Reads a bitmap as size x size 32-bit top-down BGRA pixels.
bool readBitmap(HDC dc, HBITMAP bmp, int size, std::string& pixels) {
  auto getDIBits = QUARN_SYSFN(kGdi32, GetDIBits);
  if (!getDIBits) return false;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = size;
  // A negative height asks for top-down rows; the buffer holds size*size*4 bytes, for example 4096
  // for size 32.
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, '\0');
  return getDIBits(dc, bmp, 0, static_cast<UINT>(size), pixels.data(), &bi, DIB_RGB_COLORS) != 0;
}

}  // namespace

static_assert(sizeof(OPENFILENAMEW) == 152, "the open-file record of 64-bit Windows");
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// Keeps at most n-1 units and always ends with a terminator: "hello!" into a buffer of 5 keeps
// "hell"; with n of zero, nothing is written.
void copyUTF16(wchar_t* dst, size_t n, std::string_view text) {
  if (n == 0) return;
  std::wstring w = base::Widen(text);
  size_t len = std::min(w.size(), n - 1);
  w.copy(dst, len);
  dst[len] = L'\0';
}

// Each text ends with a NUL and the list with one more, as the open-file dialog's filter needs:
// {"A","B"} gives "A\0B\0\0".
std::wstring utf16z(const std::vector<std::string>& texts) {
  std::wstring out;
  for (const auto& t : texts) {
    out += base::Widen(t);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

bool AlreadyRunning(const std::string&) {
  static HANDLE held = nullptr;
  if (held) return false;
  std::wstring name = L"Local\\" + base::Widen(kInstanceName);
  // Cleared first so that the ERROR_ALREADY_EXISTS check reflects only CreateMutexW; if creation
  // fails outright, held stays null and a later call tries again.
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (h) CloseHandle(h);
    return true;
  }
  // Kept open until the process ends: the name is ours from now on.
  held = h;
  return false;
}

void ErrorBox(const std::string& text) {
  // Without a console (a start from the shell) the line goes nowhere.
  std::fprintf(stderr, "%s: %s\n", kCaption, text.c_str());
  std::fflush(stderr);
  // Without MessageBoxW, only the line on standard error remains.
  auto messageBox = QUARN_SYSFN(kUser32, MessageBoxW);
  if (!messageBox) return;
  messageBox(nullptr, base::Widen(text).c_str(), base::Widen(kCaption).c_str(), MB_OK | MB_ICONERROR);
}

base::Result<std::string> PickFile(const std::string& title, const std::string& filterName,
                                   const std::string& pattern) {
  // The dialog runs on a thread of its own with OLE set up there; every path
  // through it leaves exactly one result.
  base::Result<std::string> result = base::Fail("окно выбора файла не открылось");
  // The thread is joined at once, so the lambda's reference captures of result, title and filter
  // stay valid throughout.
  std::thread([&] {
    auto oleInitialize = QUARN_SYSFN(kOle32, OleInitialize);
    auto oleUninitialize = QUARN_SYSFN(kOle32, OleUninitialize);
    auto getOpenFileName = QUARN_SYSFN(kComdlg32, GetOpenFileNameW);
    auto commDlgError = QUARN_SYSFN(kComdlg32, CommDlgExtendedError);
    auto foreground = QUARN_SYSFN(kUser32, GetForegroundWindow);
    if (!oleInitialize || !oleUninitialize) {
      result = base::Unexpected(missingFunc("OleInitialize"));
      return;
    }
    if (!getOpenFileName || !commDlgError) {
      result = base::Unexpected(missingFunc("GetOpenFileNameW"));
      return;
    }
    HRESULT hr = oleInitialize(nullptr);
    if (FAILED(hr)) {
      result = base::Fail("инициализация окна Windows: 0x%08X", static_cast<uint32_t>(hr));
      return;
    }
    // The caller's pattern comes first, and nFilterIndex 1 selects it; "all files" is the second
    // choice.
    std::wstring filter = utf16z({filterName, pattern, "Все файлы", "*.*"});
    std::wstring wtitle = base::Widen(title);
    std::wstring file(8192, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    // The foreground window at the time of the call becomes the owner, so the dialog stays above
    // it.
    ofn.hwndOwner = foreground ? foreground() : nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = wtitle.c_str();
    // OFN_NOCHANGEDIR keeps the dialog from changing the process's working directory.
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (getOpenFileName(&ofn)) {
      // c_str stops at the first NUL, dropping the padding of the 8192-unit buffer.
      result = cleanWindowsPath(base::Narrow(file.c_str()));
    } else if (DWORD code = commDlgError(); code != 0) {
      result = base::Fail("окно выбора файла: код 0x%X", static_cast<uint32_t>(code));
    } else {
      result = std::string();  // cancelled
    }
    // Reached only after a successful OleInitialize, pairing the two calls on this thread.
    oleUninitialize();
  }).join();
  return result;
}

std::string Locale() {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH]{};
  static_assert(LOCALE_NAME_MAX_LENGTH == 85);
  // A length of zero or less means failure and yields an empty locale.
  if (GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH) <= 0) return "";
  return base::Narrow(buf);
}

void Beep() {
  if (auto messageBeep = QUARN_SYSFN(kUser32, MessageBeep)) messageBeep(MB_ICONEXCLAMATION);
}

base::Result<void> SetAutostart(bool on) {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  // The task of older versions goes in any case.
  (void)schtasks(deleteTaskArgs(kOldTaskName), true);
  if (on) return schtasks(createTaskArgs(*exe), false);
  return schtasks(deleteTaskArgs(kTaskName), true);
}

base::Result<std::string> ExeIconPNG(const std::string& path, int size) {
  auto extract = QUARN_SYSFN(kUser32, PrivateExtractIconsW);
  auto destroyIcon = QUARN_SYSFN(kUser32, DestroyIcon);
  auto getIconInfo = QUARN_SYSFN(kUser32, GetIconInfo);
  auto getDC = QUARN_SYSFN(kUser32, GetDC);
  auto releaseDC = QUARN_SYSFN(kUser32, ReleaseDC);
  auto deleteObject = QUARN_SYSFN(kGdi32, DeleteObject);
  auto noIcon = [] { return base::Fail("у файла нет значка"); };
  // A missing function or a non-positive size fails before any icon is extracted.
  if (!extract || !destroyIcon || !getIconInfo || !getDC || !releaseDC || !deleteObject || size <= 0) return noIcon();

  HICON icon = nullptr;
  // Asks for the first icon in the file at size x size; a result of 0 or 0xFFFFFFFF means no icon
  // or a failure.
  UINT got = extract(base::Widen(path).c_str(), 0, size, size, &icon, nullptr, 1, 0);
  if (got == 0 || got == 0xFFFFFFFF || !icon) return noIcon();
  ICONINFO info{};
  bool haveInfo = getIconInfo(icon, &info) != 0;
  // Only the bitmaps that GetIconInfo returns are needed, so the icon is destroyed at once;
  // Bitmaps deletes those bitmaps on every return path after this point.
  destroyIcon(icon);
  if (!haveInfo) return noIcon();
  struct Bitmaps {
    ICONINFO& i;
    decltype(deleteObject) del;
    ~Bitmaps() {
      if (i.hbmColor) del(i.hbmColor);
      if (i.hbmMask) del(i.hbmMask);
    }
  } bitmaps{info, deleteObject};
  // An icon without a colour bitmap is rejected.
  if (!info.hbmColor) return noIcon();

  HDC dc = getDC(nullptr);
  if (!dc) return noIcon();
  std::string color, mask;
  bool ok = readBitmap(dc, info.hbmColor, size, color);
  bool haveMask = false;
  if (ok && info.hbmMask) {
    // The mask matters only when the colour bitmap carries no alpha.
    bool alpha = false;
    // Alpha is the fourth byte of each BGRA pixel; any non-zero value means the colour bitmap
    // carries its own transparency.
    for (size_t i = 3; i < color.size() && !alpha; i += 4) alpha = color[i] != 0;
    // ok now depends on reading the mask, since without alpha the mask is the only transparency.
    if (!alpha) ok = haveMask = readBitmap(dc, info.hbmMask, size, mask);
  }
  // The screen DC is released before the failure check, so it is freed on both outcomes.
  releaseDC(nullptr, dc);
  if (!ok) return noIcon();
  return encodePNG(iconRGBA(color, haveMask ? &mask : nullptr, size), size, size);
}

std::vector<HWND> findAppWindows() {
  auto enumWindows = QUARN_SYSFN(kUser32, EnumWindows);
  if (!enumWindows) return {};
  struct Search {
    decltype(&::IsWindowVisible) visible = QUARN_SYSFN(kUser32, IsWindowVisible);
    decltype(&::GetWindowTextW) text = QUARN_SYSFN(kUser32, GetWindowTextW);
    decltype(&::GetClassNameW) cls = QUARN_SYSFN(kUser32, GetClassNameW);
    std::wstring title = base::Widen(kWindowTitle);
    std::vector<HWND> found;
  } search;
  if (!search.visible || !search.text || !search.cls) return {};
  // The callback reaches search through the LPARAM and always returns TRUE, so every top-level
  // window is visited.
  enumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        if (!s.visible(w)) return TRUE;
        // Titles longer than 63 units are cut off and therefore cannot match.
        wchar_t title[64]{}, cls[64]{};
        s.text(w, title, 64);
        s.cls(w, cls, 64);
        // A window matches only with the exact title and the Chromium browser window class.
        if (s.title == title && std::wstring_view(cls) == L"Chrome_WidgetWin_1") s.found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool FocusAppWindow() {
  auto windows = findAppWindows();
  if (windows.empty()) return false;
  auto isIconic = QUARN_SYSFN(kUser32, IsIconic);
  auto showWindow = QUARN_SYSFN(kUser32, ShowWindow);
  auto toTop = QUARN_SYSFN(kUser32, BringWindowToTop);
  auto setForeground = QUARN_SYSFN(kUser32, SetForegroundWindow);
  if (!isIconic || !showWindow || !toTop || !setForeground) return false;
  // Only the first window found is raised.
  HWND w = windows.front();
  // A minimized window is restored; any other window is just shown.
  showWindow(w, isIconic(w) ? SW_RESTORE : SW_SHOW);
  toTop(w);
  setForeground(w);
  return true;
}

}  // namespace winsys
