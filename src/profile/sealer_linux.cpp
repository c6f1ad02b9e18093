// The profile store's sealer on Linux: AES-256-GCM under a random key that
// belongs to the user and lives outside the data folder, so that a copied
// servers.dat does not open for another account or on another computer.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/rand.hpp"
#include "keys/keys.hpp"
#include "profile/keyfile.hpp"

namespace profile {

namespace {

// Sealed form: magic, 12-byte nonce, ciphertext, 16-byte tag.
constexpr std::string_view kMagic = "QVS1";
// The key is 32 bytes, which AES-256 needs, and the nonce is 12 bytes, the GCM IV length set
// explicitly below. The tag is 16 bytes. The shortest sealed blob, for empty input, is therefore 4
// + 12 + 0 + 16 = 32 bytes.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// The magic and the store's entropy are authenticated as additional data, so seal and open must
// build exactly the same string. A blob with a different header or entropy fails the tag check
// even when the key is right.
std::string aad() { return std::string(kMagic) + std::string(kEntropy); }

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The read-only overload is for inputs such as key, nonce and AAD; the mutable overload gives
// OpenSSL a writable output buffer.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Each call draws a fresh random nonce, so sealing the same text twice gives different bytes. The
// layout is magic, nonce, ciphertext, tag; a 100-byte plaintext seals to 4 + 12 + 100 + 16 = 132
// bytes.
base::Result<std::string> gcmSeal(std::string_view key, std::string_view plain) {
  std::string nonce(kNonceLen, '\0');
  if (auto r = keys::ReadRandom(nonce.data(), nonce.size()); !r) return base::Unexpected(r.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = std::string(kMagic) + nonce;
  std::string body(plain.size(), '\0');
  std::string tag(kTagLen, '\0');
  const std::string ad = aad();
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first, the IV length is set before key and nonce are
  // supplied, and the AAD is fed (null output buffer) before the plaintext. The tag is read only
  // after Final.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(body), &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(body) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    return base::Fail("шифрование: %s", base::OpenSSLError());
  // GCM adds no padding, so len + fin equals the plaintext size and body stays exactly as long as
  // the input.
  body.resize(static_cast<size_t>(len + fin));
  return out + body + tag;
}

base::Result<std::string> gcmOpen(std::string_view key, std::string_view sealed) {
  // Too-short input or a wrong magic is rejected before any cryptographic work, with a format
  // error rather than a key error.
  if (sealed.size() < kMagic.size() + kNonceLen + kTagLen || sealed.substr(0, kMagic.size()) != kMagic)
    return base::Fail("неизвестный формат защищённых данных");
  std::string_view nonce = sealed.substr(kMagic.size(), kNonceLen);
  // The body is whatever lies between the nonce and the trailing tag: a 132-byte blob yields 132 -
  // 4 - 12 - 16 = 100 bytes.
  std::string_view body = sealed.substr(kMagic.size() + kNonceLen, sealed.size() - kMagic.size() - kNonceLen - kTagLen);
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  const std::string ad = aad();
  int len = 0, fin = 0;
  // The expected tag must be set before DecryptFinal, which is where GCM verifies it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1)
    return base::Fail("расшифровка: %s", base::OpenSSLError());
  // A failed Final means the tag did not match: a wrong key, altered bytes or different AAD. The
  // OpenSSL error queue is cleared because this message replaces its text.
  if (EVP_DecryptFinal_ex(ctx.get(), u8(plain) + len, &fin) != 1) {
    ERR_clear_error();
    return base::Fail("данные повреждены или защищены ключом другого пользователя");
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

std::string sysText(int err) { return std::strerror(err); }

// Writes a fresh key next to path and links it into place; the link fails
// when a key is already there, so an existing key is never replaced.
base::Result<void> createKey(const std::string& path) {
  // A 32-byte random key and an 8-byte random suffix are drawn. The suffix becomes 16 hex digits
  // in the temporary name, and O_EXCL keeps two creators from sharing a temporary file.
  std::string key(kKeyLen, '\0');
  if (auto r = keys::ReadRandom(key.data(), key.size()); !r) return r;
  std::string suffix(8, '\0');
  if (auto r = keys::ReadRandom(suffix.data(), suffix.size()); !r) return r;
  std::string tmp = path + "." + base::HexEncode(suffix) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("создание ключа %s: %s", tmp, sysText(errno));
  // errno is saved right after write/fsync so that close cannot overwrite it. A failing close only
  // reports its own errno when everything before it succeeded.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // link, not rename: if another process has already put a key in place, link fails with EEXIST.
  // That counts as success, and the existing key is the one later read back. The temporary file is
  // unlinked on every path.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return base::Fail("создание ключа %s: %s", path, sysText(err));
  return {};
}

}  // namespace

std::string KeyFileSealer::KeyPath() const { return base::JoinPath(dir_, "servers.key"); }

// Runs under mu_. Only Seal passes create = true, so Open never makes a key; a missing key is
// reported as not found instead.
base::Result<std::string> KeyFileSealer::loadKey(bool create) {
  std::lock_guard lk(mu_);
  const std::string path = KeyPath();
  auto key = base::ReadFile(path);
  if (!key && key.error().Is(base::kErrNotExist)) {
    if (!create) return base::Fail("ключ %s не найден", path);
    if (auto r = base::MkdirAll(dir_); !r) return base::Unexpected(r.error());
    if (auto r = createKey(path); !r) return base::Unexpected(r.error());
    // The key is read back from disk rather than taken from createKey, because a concurrent
    // creator's key may be the one that landed.
    key = base::ReadFile(path);
  }
  if (!key) return base::Unexpected(key.error());
  // Any length other than exactly 32 bytes is treated as a damaged key.
  if (key->size() != kKeyLen) return base::Fail("ключ %s повреждён", path);
  return key;
}

base::Result<std::string> KeyFileSealer::Seal(std::string_view plain) {
  auto key = loadKey(true);
  if (!key) return base::Unexpected(key.error());
  return gcmSeal(*key, plain);
}

base::Result<std::string> KeyFileSealer::Open(std::string_view sealed) {
  auto key = loadKey(false);
  if (!key) return base::Unexpected(key.error());
  return gcmOpen(*key, sealed);
}

// XDG_DATA_HOME is used only when it is an absolute path. Otherwise HOME is tried, then the passwd
// entry, then ".". For example, HOME=/home/u gives /home/u/.local/share/quarn-vpn.
std::string DefaultKeyDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return base::JoinPath(xdg, "quarn-vpn");
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0]) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return base::JoinPath(base::JoinPath(home.empty() ? "." : home, ".local/share"), "quarn-vpn");
}

// Every call makes a new sealer with its own mutex; the lock only covers calls on that instance.
std::shared_ptr<Sealer> DefaultSealer() { return std::make_shared<KeyFileSealer>(DefaultKeyDir()); }

}  // namespace profile
