// Windows: HTTPS trusts the certificate store of Windows (Schannel).
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/files.hpp"
#include "base/http.hpp"
#include "ipinfo/testenv.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// The test CA in the user's root store for the life of the object.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem) {
    DWORD len = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr)) return;
    std::string der(len, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &len,
                              nullptr, nullptr))
      return;
    store_ = CertOpenSystemStoreW(0, L"ROOT");
    if (!store_) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), len,
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
  }
  ~TrustedRoot() {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }
  bool Ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

}  // namespace

TEST(HttpWindows, TrustsTheWindowsCertificateStore) {
  // Adding a root on a real desktop asks the user; Wine adds it silently.
  if (!testsupport::UnderWine()) GTEST_SKIP() << "adding a trusted root needs the user's consent";
  testenv::HttpsService svc("127.0.0.2");
  svc.Set(testenv::Reply{.body = "store"});
  base::http::Request r;
  r.url = svc.URL();
  r.timeout = 5s;

  // Unknown to the store: refused.
  ASSERT_FALSE(base::http::Do(base::Context::Background(), r));
  auto pem = base::ReadFile(testenv::PKI::Get().caFile);
  ASSERT_TRUE(pem);
  {
    TrustedRoot root(*pem);
    ASSERT_TRUE(root.Ok()) << GetLastError();
    auto resp = base::http::Do(base::Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().msg;
    EXPECT_EQ(resp->body, "store");
  }
  EXPECT_EQ(svc.Hits(), 1);
}
