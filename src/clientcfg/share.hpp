#pragma once
// The share link of a server's VLESS + REALITY settings, in the form that
// phone clients of the proxy core import, and its parser:
//
//   vless://<uuid>@<host>:<port>?encryption=none&flow=<flow>&security=reality
//     &sni=<sni>&fp=<fp>&pbk=<public key>&sid=<short id>&type=tcp#<name>
//
// Every value is percent-encoded: the RFC 3986 unreserved characters
// A-Z a-z 0-9 - . _ ~ stay, every other byte of the UTF-8 text becomes %XX
// with upper-case hex digits. An IPv6 host stands in brackets.
//
// The link carries the settings this client itself connects with: an empty
// flow is written as "xtls-rprx-vision" and an empty fingerprint as "chrome",
// the defaults of the proxy core configuration, so a phone that imports the
// link talks to the server the same way. An empty short identifier is a valid
// REALITY value and is written as the empty parameter "sid="; the same holds
// for an empty server name ("sni="). All nine parameters are always written,
// in the order above. A server without a name gets its host as the name.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "profile/profile.hpp"

namespace clientcfg {

// What a share link holds.
struct VLESSShare {
  std::string Host;  // IPv6 literals without brackets
  std::string Name;  // empty when the link has no "#" part
  profile::VLESS VLESS;
};

// The share link of the server. Fails when the server has no VLESS + REALITY
// part or when the part lacks a port, UUID or public key.
base::Result<std::string> VLESSLink(const profile::Server& s);

// Parses a share link. Parameters may come in any order and unknown ones are
// ignored; a parameter given twice is an error. Required: the scheme "vless"
// (any letter case), a UUID, a host, a port 1-65535, security=reality and a
// non-empty pbk. encryption and type, when present, must be "none" and "tcp"
// (or "raw").
// Missing flow, sni, fp and sid give empty fields. "+" is a plus sign, not a
// space. Raw non-ASCII bytes are taken as they are (names of shared links are
// often not encoded). Control characters, raw or encoded, are refused in the
// UUID, the host and the parameters; the name is taken as it decodes.
base::Result<VLESSShare> ParseVLESSLink(std::string_view link);

}  // namespace clientcfg
