// Linux: the system's trusted certificates come from OpenSSL's default store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http.hpp"
#include "ipinfo/testenv.hpp"

using namespace std::chrono_literals;

// The system's trusted certificates are read once per process, so this runs
// in a fresh process of its own where OpenSSL's SSL_CERT_FILE names the test CA.
TEST(HttpDeathTest, TrustsTheSystemCertificates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testenv::HttpsService svc("127.0.0.2");
  svc.Set(testenv::Reply{.body = "system"});
  setenv("SSL_CERT_FILE", testenv::PKI::Get().caFile.c_str(), 1);
  EXPECT_EXIT(
      {
        base::http::Request r;
        r.url = svc.URL();
        r.timeout = 5s;
        auto resp = base::http::Do(base::Context::Background(), r);
        std::exit(resp && resp->body == "system" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("SSL_CERT_FILE");
}
