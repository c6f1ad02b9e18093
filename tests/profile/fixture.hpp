/*
 * Builds one Server with both protocol sections and every optional member set, with values
 * Validate accepts, so tests can clear or change one field and expect the result of that change
 * alone. The values are fixed, so the JSON expected in the profile tests is built from them.
 */
#pragma once
// A complete server profile with both protocols, for tests of the store and
// of the client configurations.
#include "base/timeutil.hpp"
#include "profile/profile.hpp"

namespace fixture {

inline profile::Server FullServer() {
  profile::Server s;
  s.ID = "srv-1700000000123456789";
  s.Name = "203.0.113.5";
  s.Host = "203.0.113.5";
  // Four fractional digits, which the JSON form writes back as given.
  s.CreatedAt = *base::ParseRFC3339("2024-03-05T10:20:30.1234Z");
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhvc3RrZXk";
  s.VLESS = profile::VLESS{
      .Port = 443,
      .UUID = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b",
      .Flow = "xtls-rprx-vision",
      .PublicKey = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5",
      .ShortID = "a1b2c3d4e5f60718",
      .SNI = "www.example.com",
      .Fingerprint = "chrome",
  };
  s.AWG = profile::AWG{
      .Port = 51820,
      .ServerPublicKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
      .ClientPrivateKey = "Y2lxOD26SBIwkMJqzQLzh0I4IREpRJN9eANsURkhixa=",
      .PresharedKey = "cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLXh4eHg=",
      .ClientAddress = "10.8.0.2/32",
      .DNS = {"1.1.1.1", "8.8.8.8"},
      .MTU = 1380,
      .Obf = {.Jc = 5, .Jmin = 50, .Jmax = 1000, .S1 = 42, .S2 = 77, .H1 = 1234567, .H2 = 2345678, .H3 = 3456789, .H4 = 4567890},
  };
  s.Preferred = profile::kVLESSReality;
  s.Auto = true;
  return s;
}

}  // namespace fixture
