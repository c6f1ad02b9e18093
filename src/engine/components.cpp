#include "engine/components.hpp"

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/xray.hpp"

namespace engine {

namespace {

std::string dirOf(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

}  // namespace

std::string Component::Line() const {
  if (Path.empty()) return base::Sprintf("%s: не найден (искали: %s)", Name, base::Join(Searched, "; "));
  return base::Sprintf("%s: %s, %s", Name, Path, Version.empty() ? std::string("версия неизвестна") : Version);
}

std::vector<Component> FindComponents(const std::string& corePath, const std::vector<std::string>& searched,
                                      const std::string& programDir) {
  std::vector<Component> out;
  Component core{xrayExeName(), corePath, "", searched};
  if (!corePath.empty()) core.Version = CoreVersion(corePath);
  out.push_back(std::move(core));
  if (!NeedsWintun()) return out;

  Component wintun{"wintun.dll", "", "", {}};
  std::vector<std::string> dirs{programDir};
  if (!corePath.empty() && dirOf(corePath) != programDir) dirs.push_back(dirOf(corePath));
  for (const auto& d : dirs) {
    std::string p = base::JoinPath(d, "wintun.dll");
    wintun.Searched.push_back(p);
    if (wintun.Path.empty() && base::FileExists(p)) {
      wintun.Path = p;
      wintun.Version = FileVersion(p);
    }
  }
  out.push_back(std::move(wintun));
  return out;
}

std::string CoreVersion(const std::string& path, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ProcessOptions o;
  o.argv = {path, "version"};
  o.dir = dirOf(path);
  o.pipeStdout = true;
  o.stderrToStdout = true;
  auto r = base::Run(ctx, o);
  cancel();
  if (!r || !r->status.Success()) return "";
  std::string_view out = r->out;
  auto nl = out.find('\n');
  return std::string(base::TrimSpace(out.substr(0, nl)));
}

}  // namespace engine
