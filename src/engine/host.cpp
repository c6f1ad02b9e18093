#include "engine/host.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

namespace engine {

std::vector<std::string> windowArgs(const std::string& url, const std::string& profileDir) {
  return {"--app=" + url,
          "--user-data-dir=" + profileDir,
          "--no-first-run",
          "--no-default-browser-check",
          "--force-dark-mode",
          base::Sprintf("--window-size=%d,%d", kWindowWidth, kWindowHeight)};
}

void resetWindowPlacement(const std::string& profileDir) {
  std::string marker = base::JoinPath(profileDir, base::Sprintf(".quarn-window-%dx%d", kWindowWidth, kWindowHeight));
  if (base::FileExists(marker)) return;
  std::string prefsPath = base::JoinPath(base::JoinPath(profileDir, "Default"), "Preferences");
  if (auto text = base::ReadFile(prefsPath)) {
    auto doc = base::json::Parse(*text);
    if (doc && doc->is_object()) {
      auto it = doc->find("browser");
      if (it != doc->end() && it->is_object()) {
        it->erase("app_window_placement");
        it->erase("window_placement");
        (void)base::WriteFileAtomic(prefsPath, base::json::Dump(*doc, -1, false));
      }
    }
  }
  (void)base::MkdirAll(profileDir);
  (void)base::WriteFileAtomic(marker, "");
}

}  // namespace engine
