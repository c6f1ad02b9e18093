// The profile store's sealer on Windows: the Data Protection API in the
// current user's scope, with the store's fixed entropy. The sealed form is
// exactly what CryptProtectData gives, without a header of our own.
#include <memory>

#include "base/format.hpp"
#include "base/win_windows.hpp"
#include "profile/profile.hpp"
// After windows.h.
#include <dpapi.h>

namespace profile {

namespace {

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

// CryptProtectData and CryptUnprotectData share their shape once the
// description argument is seen as opaque.
template <class Fn, class Desc>
base::Result<std::string> call(const char* name, Fn* fn, Desc desc, std::string_view input) {
  if (!fn) return base::Fail("%s: %w", name, base::Error("нет системной функции в crypt32.dll"));
  DATA_BLOB in = blobOf(input);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!fn(&in, desc, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    DWORD code = GetLastError();
    return base::Fail("%s: %w", name, base::Error(base::WinErrorText(code)));
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return result;
}

class DPAPISealer : public Sealer {
 public:
  base::Result<std::string> Seal(std::string_view plain) override {
    auto fn = base::SystemFunc<decltype(::CryptProtectData)>(L"crypt32.dll", "CryptProtectData");
    return call("CryptProtectData", fn, static_cast<LPCWSTR>(nullptr), plain);
  }
  base::Result<std::string> Open(std::string_view sealed) override {
    auto fn = base::SystemFunc<decltype(::CryptUnprotectData)>(L"crypt32.dll", "CryptUnprotectData");
    return call("CryptUnprotectData", fn, static_cast<LPWSTR*>(nullptr), sealed);
  }
};

}  // namespace

std::shared_ptr<Sealer> DefaultSealer() { return std::make_shared<DPAPISealer>(); }

}  // namespace profile
