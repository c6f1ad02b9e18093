// Windows: the adapter is a Wintun adapter with one session. wintun.dll is
// loaded at run time from the program's folder. The adapter gets its address,
// MTU and routes later (netsh); here it is only created and read from.
#include "awg/wintun_windows.hpp"

#include <ws2tcpip.h>
// After ws2tcpip.h.
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "awg/tun.hpp"
#include "base/format.hpp"
#include "base/process.hpp"

namespace awg {

namespace wintun {

base::Result<std::string> LibraryPath() {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Unexpected(exe.error());
  auto sep = exe->find_last_of("\\/");
  std::string dir = sep == std::string::npos ? std::string(".") : exe->substr(0, sep);
  return dir + "\\wintun.dll";
}

namespace {

template <class Fn>
bool bind(HMODULE mod, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(mod, name)));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

base::Result<const Api*> loadOnce() {
  auto path = LibraryPath();
  if (!path) return base::Unexpected(path.error());
  // The full path, and the library's own folder for anything it loads.
  HMODULE mod = LoadLibraryExW(base::Widen(*path).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!mod) return base::Unexpected(base::WinError("загрузка " + *path, GetLastError()));
  static Api api;
  std::string missing;
  bind(mod, "WintunCreateAdapter", api.CreateAdapter, missing);
  bind(mod, "WintunCloseAdapter", api.CloseAdapter, missing);
  bind(mod, "WintunGetAdapterLUID", api.GetAdapterLUID, missing);
  bind(mod, "WintunStartSession", api.StartSession, missing);
  bind(mod, "WintunEndSession", api.EndSession, missing);
  bind(mod, "WintunGetReadWaitEvent", api.GetReadWaitEvent, missing);
  bind(mod, "WintunReceivePacket", api.ReceivePacket, missing);
  bind(mod, "WintunReleaseReceivePacket", api.ReleaseReceivePacket, missing);
  bind(mod, "WintunAllocateSendPacket", api.AllocateSendPacket, missing);
  bind(mod, "WintunSendPacket", api.SendPacket, missing);
  if (!missing.empty()) {
    FreeLibrary(mod);
    return base::Fail("в %s нет функции %s", *path, missing);
  }
  return &api;  // the library stays loaded for the rest of the run
}

}  // namespace

base::Result<const Api*> Load() {
  // Loaded once; a failure is tried again on the next call (the file may
  // have been put in place meanwhile).
  static std::mutex mu;
  static const Api* loaded = nullptr;
  std::lock_guard lk(mu);
  if (loaded) return loaded;
  auto r = loadOnce();
  if (r) loaded = *r;
  return r;
}

}  // namespace wintun

namespace {

class WintunTun final : public Tun {
 public:
  WintunTun(const wintun::Api* api, wintun::Adapter adapter, wintun::Session session, HANDLE readEvent, HANDLE quit,
            std::string name, int index, int mtu)
      : api_(api), adapter_(adapter), session_(session), readEvent_(readEvent), quit_(quit), name_(std::move(name)),
        index_(index), mtu_(mtu) {}
  ~WintunTun() override { Close(); }

  const std::string& Name() const override { return name_; }
  int IfIndex() const override { return index_; }
  int Mtu() const override { return mtu_; }

  int Read(uint8_t* buf, size_t cap) override {
    std::shared_lock lk(mu_);
    if (closed_) return -1;
    for (;;) {
      DWORD size = 0;
      BYTE* p = api_->ReceivePacket(session_, &size);
      if (p) {
        size_t n = size < cap ? size : cap;
        std::memcpy(buf, p, n);
        api_->ReleaseReceivePacket(session_, p);
        return static_cast<int>(n);
      }
      if (GetLastError() != ERROR_NO_MORE_ITEMS) return -1;  // going away or broken
      HANDLE wait[2] = {readEvent_, quit_};
      DWORD w = WaitForMultipleObjects(2, wait, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) return -1;  // Close was called, or the wait failed
    }
  }

  bool Write(const uint8_t* p, size_t n) override {
    std::shared_lock lk(mu_);
    if (closed_ || n == 0) return false;
    BYTE* out = api_->AllocateSendPacket(session_, static_cast<DWORD>(n));
    if (!out) return false;  // a full ring drops the packet
    std::memcpy(out, p, n);
    api_->SendPacket(session_, out);
    return true;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(quit_);
    std::unique_lock lk(mu_);  // the readers have left
    api_->EndSession(session_);
    api_->CloseAdapter(adapter_);  // removes the adapter with its routes
    CloseHandle(quit_);
  }

 private:
  const wintun::Api* api_;
  wintun::Adapter adapter_;
  wintun::Session session_;
  HANDLE readEvent_;  // owned by the session
  HANDLE quit_;       // manual reset: wakes every reader
  std::string name_;
  int index_;
  int mtu_;  // set on the adapter later (netsh); the device sizes its buffers by it
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  auto api = wintun::Load();
  if (!api) return base::Unexpected(api.error());
  const wintun::Api* w = *api;
  wintun::Adapter adapter = w->CreateAdapter(base::Widen(name).c_str(), L"QUARN VPN", nullptr);
  if (!adapter) return base::Unexpected(base::WinError("WintunCreateAdapter", GetLastError()));
  uint64_t luid = 0;
  w->GetAdapterLUID(adapter, &luid);
  static auto toIndex =
      base::SystemFunc<decltype(::ConvertInterfaceLuidToIndex)>(L"iphlpapi.dll", "ConvertInterfaceLuidToIndex");
  NET_LUID l;
  l.Value = luid;
  NET_IFINDEX index = 0;
  if (!toIndex || toIndex(&l, &index) != NO_ERROR) {
    w->CloseAdapter(adapter);
    return base::Fail("индекс адаптера %s не определён", name);
  }
  wintun::Session session = w->StartSession(adapter, wintun::kRingCapacity);
  if (!session) {
    DWORD e = GetLastError();
    w->CloseAdapter(adapter);
    return base::Unexpected(base::WinError("WintunStartSession", e));
  }
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!quit) {
    DWORD e = GetLastError();
    w->EndSession(session);
    w->CloseAdapter(adapter);
    return base::Unexpected(base::WinError("CreateEvent", e));
  }
  HANDLE readEvent = w->GetReadWaitEvent(session);
  return std::unique_ptr<Tun>(new WintunTun(w, adapter, session, readEvent, quit, name, static_cast<int>(index), mtu));
}

}  // namespace awg
