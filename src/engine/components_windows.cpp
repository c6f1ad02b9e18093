#include "base/win_windows.hpp"
#include "engine/components.hpp"

#include <vector>

#include "base/format.hpp"

namespace engine {

std::string FileVersion(const std::string& path) {
  constexpr const wchar_t* kVersionDll = L"version.dll";
  auto infoSize = base::SystemFunc<decltype(::GetFileVersionInfoSizeW)>(kVersionDll, "GetFileVersionInfoSizeW");
  auto info = base::SystemFunc<decltype(::GetFileVersionInfoW)>(kVersionDll, "GetFileVersionInfoW");
  auto query = base::SystemFunc<decltype(::VerQueryValueW)>(kVersionDll, "VerQueryValueW");
  if (!infoSize || !info || !query) return "";
  std::wstring wpath = base::Widen(path);
  DWORD handle = 0;
  DWORD size = infoSize(wpath.c_str(), &handle);
  if (size == 0) return "";
  std::vector<unsigned char> block(size);
  if (!info(wpath.c_str(), 0, size, block.data())) return "";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!query(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed || len < sizeof(*fixed) ||
      fixed->dwSignature != 0xFEEF04BD)
    return "";
  return base::Sprintf("%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                       HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
}

bool NeedsWintun() { return true; }

}  // namespace engine
