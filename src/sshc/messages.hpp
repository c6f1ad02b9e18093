#pragma once
// Message numbers and the pieces every phase of the client shares: reading the
// next message meant for the caller, and small helpers around secrets and
// parse errors. Internal to the client.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sshc/transport.hpp"

namespace sshc {

enum : uint8_t {
  msgDisconnect = 1,
  msgIgnore = 2,
  msgUnimplemented = 3,
  msgDebug = 4,
  msgServiceRequest = 5,
  msgServiceAccept = 6,
  msgExtInfo = 7,
  msgKexinit = 20,
  msgNewkeys = 21,
  msgKexECDHInit = 30,
  msgKexECDHReply = 31,
  msgUserauthRequest = 50,
  msgUserauthFailure = 51,
  msgUserauthSuccess = 52,
  msgUserauthBanner = 53,
  msgUserauthInfoRequest = 60,
  msgUserauthInfoResponse = 61,
  msgGlobalRequest = 80,
  msgRequestFailure = 82,
  msgChannelOpen = 90,
  msgChannelOpenConfirmation = 91,
  msgChannelOpenFailure = 92,
  msgChannelWindowAdjust = 93,
  msgChannelData = 94,
  msgChannelExtendedData = 95,
  msgChannelEOF = 96,
  msgChannelClose = 97,
  msgChannelRequest = 98,
  msgChannelSuccess = 99,
  msgChannelFailure = 100,
};

// Reads messages until one is for the caller: disconnects become errors;
// ignore, debug, unimplemented, extension info and banners are skipped; global
// requests are refused; a key exchange started by the server after the first
// one is an error. The view is valid until the next read on t.
base::Result<std::string_view> readMessage(transport& t);

// The type byte of a message (never empty: the transport refuses empty
// payloads).
inline uint8_t messageType(std::string_view m) { return static_cast<uint8_t>(m[0]); }

bool contains(const std::vector<std::string>& list, std::string_view name);
std::unexpected<base::Error> truncated();
// Overwrites the bytes of s and empties it.
void cleanse(std::string& s);

}  // namespace sshc
