#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/net.hpp"
#include "base/process.hpp"

using namespace std::chrono_literals;

TEST(Process, RunFeedsInputAndCollectsBothOutputs) {
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "wc -c; echo oops >&2; exit 3"};
  std::string input(3 * 1024 * 1024, 'x');  // larger than a pipe buffer
  auto r = base::Run(base::Context::Background(), o, input);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "3145728\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.Success());
}

TEST(Process, SignalAndCancel) {
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "kill -TERM $$"};
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGTERM);

  // Cancelling kills the whole group, grandchildren included.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::CancelGuard g(cancel);
  o.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"};
  auto start = std::chrono::steady_clock::now();
  auto c = base::Run(ctx, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrDeadline));

  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(base::Run(base::Context::Background(), o));
}

namespace {
// A one-shot loopback listener; returns its port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

TEST(Net, DialReadWriteDeadlineAndClose) {
  int port = 0;
  int lfd = listenLoopback(port);
  auto conn = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port), {.timeout = 2s});
  ASSERT_TRUE(conn) << conn.error().msg;
  int sfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  ASSERT_TRUE((*conn)->WriteAll("ping"));
  char buf[8] = {};
  ASSERT_EQ(::read(sfd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ((*conn)->LocalIP(), "127.0.0.1");

  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrTimeout));

  (*conn)->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*conn)->Close();
  });
  r = (*conn)->Read(buf, sizeof buf);  // woken by Close from another thread
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrClosed));
  ::close(sfd);
  ::close(lfd);
}

TEST(Net, EofAndRefusedAndCancelledDial) {
  int port = 0;
  int lfd = listenLoopback(port);
  auto conn = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ::write(sfd, "ab", 2);
  ::close(sfd);
  char buf[4];
  ASSERT_TRUE((*conn)->ReadFull(buf, 2));
  auto r = (*conn)->Read(buf, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrEOF));
  ::close(lfd);

  EXPECT_FALSE(base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = base::DialTCP(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrCanceled));
  EXPECT_FALSE(base::SplitHostPort("1.2.3.4"));
  EXPECT_EQ(base::SplitHostPort("[::1]:22")->first, "::1");
  EXPECT_EQ(base::JoinHostPort("::1", 22), "[::1]:22");
}
