// The Linux DNS step against a stand-in for systemd-resolved on a private bus
// of the test (given to the program as its system bus): the exact calls for
// the loopback link, and no calls when resolved is not on the bus or serves
// another network namespace. The machine's own resolver is never asked.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "engine/awgrun.hpp"
#include "support/dbus_linux.hpp"
#include "support/support.hpp"

using namespace engine;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using Bus = testsupport::PrivateBus;

// systemd-resolved's manager object, recording the calls as text.
class Resolved {
 public:
  explicit Resolved(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 kVtable, this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ok_ = true;
    loop_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~Resolved() {
    loop_ = {};
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  Strings Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void add(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  static int setDNS(sd_bus_message* m, void* self, sd_bus_error*) {
    int32_t idx = 0;
    sd_bus_message_read(m, "i", &idx);
    std::string c = base::Sprintf("SetLinkDNS %d", idx);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int32_t family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &n);
      const auto* b = static_cast<const uint8_t*>(bytes);
      c += base::Sprintf(" %d:", family);
      for (size_t i = 0; i < n; ++i) c += (i ? "." : "") + std::to_string(b[i]);
      sd_bus_message_exit_container(m);
    }
    static_cast<Resolved*>(self)->add(c);
    return sd_bus_reply_method_return(m, "");
  }
  static int setDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int32_t idx = 0;
    sd_bus_message_read(m, "i", &idx);
    std::string c = base::Sprintf("SetLinkDomains %d", idx);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int route = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &route) > 0) c += base::Sprintf(" %s:%t", name, route != 0);
    static_cast<Resolved*>(self)->add(c);
    return sd_bus_reply_method_return(m, "");
  }
  static int flush(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<Resolved*>(self)->add("FlushCaches");
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("FlushCaches", "", "", flush, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  Strings calls_;
  std::jthread loop_;
};

}  // namespace

TEST(AWGLinux, DNSThroughResolvedOnTheSystemBus) {
  if (!base::LookPath("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
  Bus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::SetEnv("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  struct Restore {
    ~Restore() { testsupport::UnsetEnv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } restore;

  auto ops = awgSystemOps();
  // The loopback link stands for the adapter: the stand-in only records.
  auto plan = awgConfigurePlan("lo", "10.8.0.2", "255.255.255.255", 1280, {"1.1.1.1", "1.0.0.1"}, "203.0.113.5", 1,
                               "0.0.0.0");
  std::vector<awgStep> dns(plan.end() - 2, plan.end());
  ASSERT_EQ(dns[0].kind, awgStep::Kind::DNS);

  // Without resolved on the bus: nothing to do, and said so.
  auto none = ops.apply(dns[0]);
  ASSERT_TRUE(none.ok()) << none.value;
  EXPECT_EQ(none.value, "systemd-resolved нет на системной шине — в этой системе нет DNS по адаптерам");

  Resolved resolved(bus.address());
  ASSERT_TRUE(resolved.ok());
  for (const auto& st : dns) {
    auto r = ops.apply(st);
    ASSERT_TRUE(r.ok()) << r.value;
  }
  EXPECT_EQ(ops.apply(dns[1]).value, "systemd-resolved: 1.1.1.1 1.0.0.1");
  ops.flushDNS();
  EXPECT_EQ(resolved.Calls(), (Strings{
                                  "SetLinkDNS 1 2:1.1.1.1",
                                  "SetLinkDomains 1 ~.:true",
                                  "SetLinkDNS 1 2:1.1.1.1 2:1.0.0.1",
                                  "SetLinkDomains 1 ~.:true",
                                  "SetLinkDNS 1 2:1.1.1.1 2:1.0.0.1",
                                  "SetLinkDomains 1 ~.:true",
                                  "FlushCaches",
                              }));

  // A thread in a network namespace of its own (root only): resolved's
  // link 1 is not this "lo", so it is left alone.
  std::string other;
  bool isolated = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    other = ops.apply(dns[0]).value;
  }).join();
  if (isolated) {
    EXPECT_EQ(other, "адаптер в отдельном сетевом пространстве — DNS по адаптерам здесь не задаётся");
    EXPECT_EQ(resolved.Calls().size(), 7u);
  }
  EXPECT_EQ(checkWintun().value(), "/dev/net/tun");
}
