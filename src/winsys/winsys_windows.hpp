#pragma once
// Windows-only helpers of the desktop operations, shared with the tray.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/win_windows.hpp"

namespace winsys {

// The visible top-level windows titled "QUARN VPN" of class
// "Chrome_WidgetWin_1", in enumeration order.
std::vector<HWND> findAppWindows();

// Copies text as UTF-16 with its terminating NUL into dst of n units; a longer
// text is cut to n units with the last one made NUL.
void copyUTF16(wchar_t* dst, size_t n, std::string_view text);
template <size_t N>
void copyUTF16(wchar_t (&dst)[N], std::string_view text) {
  copyUTF16(dst, N, text);
}

// The UTF-16 forms of the texts, each followed by its NUL, and one more NUL at
// the end (the form of dialog filter lists).
std::wstring utf16z(const std::vector<std::string>& texts);

}  // namespace winsys
