// libFuzzer target: the packet reader and every handler that parses server
// messages (identification and key exchange, login, commands, the password
// dialogue), fed with the fuzzer's bytes as the server's side of the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/context.hpp"
#include "sshc/client.hpp"
#include "sshc/transport.hpp"

namespace sshc {

struct fuzzAccess {
  static std::unique_ptr<Client> make(stream s) { return std::unique_ptr<Client>(new Client(std::move(s))); }
  static void login(Client& c, bool withKey) {
    c.sessionID_ = std::string(32, 's');
    if (withKey) c.key_ = std::string(64, 'k');
    c.newPassword_ = "new";
    (void)c.auth("root", "pw");
  }
};

}  // namespace sshc

namespace {

sshc::stream memStream(const uint8_t* data, size_t size, size_t* pos) {
  return {[data, size, pos](char* b, size_t n) -> base::Result<size_t> {
            if (*pos >= size) return base::Unexpected(base::Error("EOF", "io.EOF"));
            size_t k = std::min(n, size - *pos);
            std::memcpy(b, data + *pos, k);
            *pos += k;
            return k;
          },
          [](const char*, size_t) -> base::Result<void> { return {}; }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 6;
  ++data;
  --size;
  size_t pos = 0;
  switch (mode) {
    case 0:
    case 1: {  // packet reader: plain, then AES-CTR + HMAC with fixed keys
      sshc::transport t(memStream(data, size, &pos));
      if (mode == 1)
        (void)t.in.setup(16, 16, false, std::string(16, 'k'), std::string(16, 'i'), std::string(32, 'm'));
      for (int i = 0; i < 64; ++i)
        if (!t.readPacket()) break;
      break;
    }
    case 2: {  // identification, KEXINIT and ECDH reply parsing
      (void)sshc::DialStream(memStream(data, size, &pos), {.User = "root", .Password = "pw"});
      break;
    }
    case 3: {  // login replies, with and without a key
      auto c = sshc::fuzzAccess::make(memStream(data, size, &pos));
      sshc::fuzzAccess::login(*c, size % 2 == 0);
      break;
    }
    case 4: {  // a command's channel messages
      auto c = sshc::fuzzAccess::make(memStream(data, size, &pos));
      (void)c->Run(base::Context::Background(), "cmd", std::string(size % 70000, 'i'));
      break;
    }
    case 5: {  // the terminal password dialogue
      auto c = sshc::fuzzAccess::make(memStream(data, size, &pos));
      (void)c->ChangeExpiredPassword(base::Context::Background(), "old", "new");
      break;
    }
  }
  return 0;
}
