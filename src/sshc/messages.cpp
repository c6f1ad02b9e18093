#include "sshc/messages.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/format.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

base::Result<std::string_view> disconnected(std::string_view m) {
  reader r(m);
  r.byte();
  uint32_t code = r.uint32();
  std::string desc = r.string();
  if (r.failed()) return truncated();
  return base::Fail("сервер разорвал соединение (%d): %s", code, desc);
}

// Refuses a global request that wants an answer; false when the request
// itself is cut short.
base::Result<bool> refuseGlobalRequest(transport& t, std::string_view m) {
  reader r(m);
  r.byte();
  r.stringView();
  bool want = r.boolean();
  if (r.failed()) return false;
  if (want) {
    if (auto w = t.writePacket(std::string(1, static_cast<char>(msgRequestFailure))); !w)
      return base::Unexpected(w.error());
  }
  return true;
}

}  // namespace

base::Result<std::string_view> readMessage(transport& t) {
  for (;;) {
    auto p = t.readPacketView();
    if (!p) return p;
    switch (messageType(*p)) {
      case msgDisconnect:
        return disconnected(*p);
      case msgIgnore:
      case msgUnimplemented:
      case msgDebug:
      case msgExtInfo:
      case msgUserauthBanner:
        continue;
      case msgKexinit:
        if (!t.in.plain()) return base::Fail("сервер запросил повторный обмен ключами (не поддерживается)");
        return p;
      case msgGlobalRequest: {
        auto ok = refuseGlobalRequest(t, *p);
        if (!ok) return base::Unexpected(ok.error());
        if (!*ok) return truncated();
        continue;
      }
      default:
        return p;
    }
  }
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::unexpected<base::Error> truncated() { return base::Unexpected(ErrTruncated()); }

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace sshc
