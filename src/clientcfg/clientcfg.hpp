#pragma once
// Client configurations made from a stored server profile: the proxy core's
// JSON configuration for a VLESS + REALITY connection in TUN mode, and the
// AmneziaWG configuration text.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "profile/profile.hpp"

namespace clientcfg {

// What an empty flow and an empty TLS fingerprint of a server stand for.
inline constexpr const char* kDefaultFlow = "xtls-rprx-vision";
inline constexpr const char* kDefaultFingerprint = "chrome";

// Settings of the proxy core configuration; an empty field takes its default.
struct XrayOptions {
  std::string TunName;           // "quarn0"
  int MTU = 0;                   // 1500
  std::vector<std::string> DNS;  // "1.1.1.1", "8.8.8.8": announced on the TUN adapter
  std::string LogLevel;          // "info"
  bool IPv4Only = false;         // nothing of IPv6 on the adapter or in DNS
  std::string AccessLog;         // left out when empty
  std::string ErrorLog;          // left out when empty
  // The core's routes as two halves of the address space each ("0.0.0.0/1"
  // and "128.0.0.0/1", "::/1" and "8000::/1") instead of one default route:
  // the core adds a default route with metric 1, which loses to an uplink's
  // default route of metric 0, while the halves win by their prefix length
  // whatever the uplink's metric. The connection asks for them; the export
  // keeps the plain default routes.
  bool SplitDefault = false;
};

// The proxy core configuration: two-blank indentation, keys in byte order.
// Fails when the server has no VLESS + REALITY part.
base::Result<std::string> Xray(const profile::Server& s, const XrayOptions& opt = {});

// The routing rules of the proxy core configuration, in order.
base::json::J rules();

// The AmneziaWG configuration text. An empty list of allowed networks means
// all IPv4 and IPv6; a keep-alive of 0 means 25 seconds.
base::Result<std::string> AWG(const profile::Server& s, const std::vector<std::string>& allowed = {},
                              int keepaliveSec = 0);

}  // namespace clientcfg
