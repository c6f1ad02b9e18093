#include "engine/host.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

#include <openssl/evp.h>

namespace engine {

std::vector<std::string> windowArgs(const std::string& url, const std::string& profileDir) {
  return {"--app=" + url,
          "--user-data-dir=" + profileDir,
          "--no-first-run",
          "--no-default-browser-check",
          "--force-dark-mode",
          base::Sprintf("--window-size=%d,%d", kWindowWidth, kWindowHeight)};
}

std::string windowMarkerName() { return base::Sprintf(".quarn-window-%dx%d", kWindowWidth, kWindowHeight); }

std::optional<std::string> withoutWindowPlacement(std::string_view prefs) {
  auto doc = base::json::Parse(prefs);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("browser");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  it->erase("app_window_placement");
  it->erase("window_placement");
  return base::json::Dump(*doc, -1, false);
}

void resetWindowPlacement(const std::string& profileDir) {
  std::string marker = base::JoinPath(profileDir, windowMarkerName());
  if (base::FileExists(marker)) return;
  std::string prefsPath = base::JoinPath(base::JoinPath(profileDir, "Default"), "Preferences");
  if (auto text = base::ReadFile(prefsPath)) {
    if (auto out = withoutWindowPlacement(*text)) (void)base::WriteFileAtomic(prefsPath, *out);
  }
  (void)base::MkdirAll(profileDir);
  (void)base::WriteFileAtomic(marker, "");
}

std::string xrayTunGUID(const std::string& name) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(name.data(), name.size(), d, &n, EVP_md5(), nullptr);
  // The digest laid out as a GUID in memory: three little-endian fields, then
  // eight bytes as they stand.
  uint32_t a = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
  unsigned b = d[4] | d[5] << 8, c = d[6] | d[7] << 8;
  return base::Sprintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", a, b, c, d[8], d[9], d[10], d[11], d[12],
                       d[13], d[14], d[15]);
}

std::vector<std::string> awgServiceNames() { return {"AmneziaWGTunnel$quarnawg", "WireGuardTunnel$quarnawg"}; }

}  // namespace engine
