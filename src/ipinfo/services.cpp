#include "ipinfo/ipinfo.hpp"

namespace ipinfo {

ServiceTable DefaultServices() {
  ServiceTable t;
  t.visible = {
      "https://api64.ipify.org",             // plain-text echo, dual-stack host
      "https://ipv4.icanhazip.com",          // plain-text echo, IPv4-only host
      "https://checkip.amazonaws.com",       // a cloud provider's check-IP page
      "https://1.1.1.1/cdn-cgi/trace",       // key=value trace by address
  };
  t.external = {
      "https://api.ipify.org",
      "https://ipv4.icanhazip.com",
      "https://checkip.amazonaws.com",
  };
  t.ipv6Echo = "https://api6.ipify.org";
  t.whoami = "whoami.ds.akahelp.net";
  t.reputation = "https://proxycheck.io";
  t.reputationDomain = "proxycheck.io";
  t.geo = "https://api.ipapi.is";
  t.dnsServers = {"1.1.1.1:53", "8.8.8.8:53"};
  return t;
}

}  // namespace ipinfo
