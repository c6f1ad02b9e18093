/*
 * Loads and saves the user's settings as indented JSON in prefs.json under the data folder. Store
 * holds one Prefs guarded by mu_. Get returns a copy, and each change goes through Update, which
 * edits under the lock and rewrites the whole file atomically. Open always yields a usable store.
 */
#include "prefs/prefs.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"

namespace prefs {

void jsonFields(base::json::IO& io, App& a) {
  io.field("path", a.Path);
  io.field("name", a.Name);
  io.field("added", a.Added);
}

void jsonFields(base::json::IO& io, ServerGeo& g) {
  io.field("code", g.Code);
  io.field("country", g.Country);
  io.field("city", g.City);
}

void jsonFields(base::json::IO& io, Prefs& p) {
  io.field("protect", p.Protect);
  io.field("approvedIp", p.ApprovedIP);
  io.field("protocol", p.Protocol);
  io.field("autostart", p.Autostart);
  io.field("autoProtect", p.AutoProtect);
  io.field("sound", p.Sound);
  io.field("killSwitch", p.KillSwitch);
  io.field("apps", p.Apps);
  io.field("defaultsApplied", p.DefaultsApplied);
  io.field("serverGeo", p.ServerGeo, base::json::kOmitEmpty);
}


// Both slash kinds separate folders: C:\Apps\tool.v2.exe gives "tool.v2", and a name without a dot
// stays whole.
std::string AppName(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

base::Partial<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  auto s = std::unique_ptr<Store>(new Store(base::JoinPath(dataDir, "prefs.json")));
  auto data = base::ReadFile(s->path_);
  if (!data) {
    // A missing file is not an error: the store keeps the defaults.
    if (data.error().Is(base::kErrNotExist)) return std::move(s);
    return {std::move(s), data.error()};
  }
  // Decode over a copy of the defaults; a failure keeps what was read so far.
  Prefs p = s->p_;
  auto r = base::json::Unmarshal(*data, p);
  // An empty protocol read from the file becomes "auto" again.
  if (p.Protocol.empty()) p.Protocol = "auto";
  s->p_ = std::move(p);
  if (!r) {
    auto e = base::Errorf("чтение %s: %w", s->path_, r.error());
    return {std::move(s), std::move(e)};
  }
  return std::move(s);
}

Prefs Store::Get() const {
  std::lock_guard lk(mu_);
  return p_;  // value types throughout: this is a deep copy
}

base::Result<void> Store::saveLocked() {
  return base::WriteFileAtomic(path_, base::json::MarshalIndent(p_));
}

base::Partial<Prefs> Store::Update(const std::function<void(Prefs&)>& change) {
  std::lock_guard lk(mu_);
  change(p_);
  // The save runs with the lock still held, so two updates cannot reach the file out of order.
  return base::Partial<Prefs>::With(p_, saveLocked());
}

base::Partial<bool> Store::AddApp(const std::string& path) {
  bool added = false;
  auto saved = Update([&](Prefs& pr) {
    // A path already listed under EqualFold leaves added false, though Update still rewrites the
    // file.
    for (const auto& a : pr.Apps)
      if (base::EqualFold(a.Path, path)) return;
    pr.Apps.push_back(App{path, AppName(path), now_()});
    added = true;
  });
  return {added, saved.err};
}

base::Result<void> Store::RemoveApp(const std::string& path) {
  auto saved = Update([&](Prefs& pr) {
    std::vector<App> kept;
    // Every entry matching under EqualFold is dropped; an unlisted path changes nothing but is
    // still saved.
    for (auto& a : pr.Apps)
      if (!base::EqualFold(a.Path, path)) kept.push_back(std::move(a));
    pr.Apps = std::move(kept);
  });
  return saved.status();
}

}  // namespace prefs
