/*
 * Exercises the process runner and the TCP layer. The process tests start the helper at ChildPath
 * with a subcommand that decides what it prints, how it exits, or whether it spawns a further
 * child. Run feeds input, collects output and waits for exit. Process::Start gives a handle for
 * reading, polling, killing and waiting. The net tests dial a local testsupport::Listener, accept
 * on its raw socket, and drive reads, writes, deadlines and closing from both ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/net.hpp"
#include "base/process.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using testsupport::ChildPath;

TEST(Process, RunFeedsInputAndCollectsBothOutputs) {
  base::ProcessOptions o;
  o.argv = {ChildPath(), "wc"};
  std::string input(3 * 1024 * 1024, 'x');  // larger than a pipe buffer
  input[10] = '\x1a';                         // no text-mode translation on the way
  input[11] = '\r';
  auto r = base::Run(base::Context::Background(), o, input);
  ASSERT_TRUE(r) << r.error().msg;
  // 3145728 is 3*1024*1024, so every byte arrived, including the \x1a and \r placed at offsets 10
  // and 11. The helper also writes "oops" to the error stream and exits with code 3.
  EXPECT_EQ(r->out, "3145728\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.Success());

  // With this option the error output joins standard output in the order written: "3\n" (the
  // length of "abc") and then "oops\n". The separate err stays empty.
  o.stderrToStdout = true;
  r = base::Run(base::Context::Background(), o, "abc");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "3\noops\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, ArgumentsEnvironmentAndFolderReachTheChild) {
  // Blanks, quotes, backslashes before quotes and at the end, an empty
  // argument and Cyrillic text must arrive exactly.
  std::vector<std::string> args = {"plain", "two words", "", "say \"hi\"", "C:\\dir\\", "a\\\\\"b", "tab\there",
                                   "привет мир"};
  base::ProcessOptions o;
  o.argv = {ChildPath(), "args"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().msg;
  std::string want;
  // The helper prints each argument on its own line, so an empty argument shows up as an empty
  // line.
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->out, want);
  EXPECT_TRUE(r->status.Success());

  o.argv = {ChildPath(), "env", "QUARN_TEST_VALUE"};
  o.env = std::vector<std::string>{"QUARN_TEST_VALUE=значение 1"};
  r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "значение 1\n");
  // o.env still holds only QUARN_TEST_VALUE, so the helper reports the other name as unset.
  o.argv = {ChildPath(), "env", "QUARN_TEST_UNSET"};
  r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "<unset>\n");

  // A working folder with a Cyrillic name.
  std::string name = "quarn-папка-" + std::to_string(std::random_device{}());
  // The name is passed as a u8string so the path reads its bytes as UTF-8 on every platform. The
  // random suffix keeps separate runs from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
  std::filesystem::create_directories(dir);
  auto u8dir = dir.u8string();
  // Clears the environment set above before the next run.
  o.env.reset();
  o.argv = {ChildPath(), "cwd"};
  o.dir = std::string(u8dir.begin(), u8dir.end());
  r = base::Run(base::Context::Background(), o);
  // The folder is removed before the assertions, so a failing check does not leave it behind.
  std::filesystem::remove(dir);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, o.dir + "\n");
}

TEST(Process, CancelKillsAndMissingProgramFails) {
  // The 200 ms deadline is far shorter than the helper's 30 s sleep. Returning well within 10 s
  // with kErrDeadline shows Run ended the child instead of waiting for it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::CancelGuard g(cancel);
  base::ProcessOptions o;
  o.argv = {ChildPath(), "sleep", "30"};
  auto start = std::chrono::steady_clock::now();
  auto c = base::Run(ctx, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrDeadline));

  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(base::Run(base::Context::Background(), o));
  // An empty argv fails at Start, before any program is looked up.
  o.argv = {};
  EXPECT_FALSE(base::Process::Start(o));
}

TEST(Process, KillEndsTheWholeTree) {
  base::ProcessOptions o;
  o.argv = {ChildPath(), "tree"};
  o.pipeStdout = true;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p) << p.error().msg;
  std::string line;
  char ch;
  // The helper prints its own child's pid as one line. Reading one byte at a time stops exactly at
  // the newline without waiting for more output.
  while (line.find('\n') == std::string::npos) {
    auto n = (*p)->ReadStdout(&ch, 1);
    ASSERT_TRUE(n && *n == 1) << "the child ended before naming its own child";
    line += ch;
  }
  int grandchild = std::stoi(line);
  ASSERT_TRUE(testsupport::ProcessAlive(grandchild));
  EXPECT_FALSE((*p)->TryWait());

  (*p)->Kill();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Success());
  // The grandchild may still be seen briefly after Wait returns, so its death is polled for up to
  // 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testsupport::ProcessAlive(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(testsupport::ProcessAlive(grandchild));
}

TEST(Process, CrashOnAnotherThreadIsAFailure) {
  base::ProcessOptions o;
  o.argv = {ChildPath(), "crash-thread"};
  auto r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().msg;
  // A crash on a secondary thread must not be reported as success. The second run checks that a
  // plain exit code comes back unchanged.
  EXPECT_FALSE(r->status.Success());

  o.argv = {ChildPath(), "exit", "7"};
  r = base::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status.code, 7);
}

TEST(Net, DialReadWriteDeadlineAndClose) {
  testsupport::Listener l;
  ASSERT_NE(l.Port(), 0);
  auto conn = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(l.Port()), {.timeout = 2s});
  ASSERT_TRUE(conn) << conn.error().msg;
  auto s = l.Accept();
  ASSERT_GE(s, 0);
  ASSERT_TRUE((*conn)->WriteAll("ping"));
  EXPECT_EQ(testsupport::RecvN(s, 4), "ping");
  EXPECT_EQ((*conn)->LocalIP(), "127.0.0.1");
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + std::to_string(l.Port()));
  EXPECT_NE((*conn)->LocalPort(), 0);

  char buf[8] = {};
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
  // After Close, writes fail as well.
  EXPECT_FALSE((*conn)->WriteAll("x"));
  testsupport::CloseSocket(s);
}

TEST(Net, LargeWritesAndEofAfterPeerCloses) {
  testsupport::Listener l;
  auto conn = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(l.Port()));
  ASSERT_TRUE(conn) << conn.error().msg;
  auto s = l.Accept();
  ASSERT_GE(s, 0);
  // More than the socket buffers hold: the write waits for the reader.
  std::string big(8 * 1024 * 1024, 'q');
  std::string got;
  // Without a concurrent reader, WriteAll would block forever once the socket buffers fill.
  std::thread reader([&] { got = testsupport::RecvN(s, big.size()); });
  EXPECT_TRUE((*conn)->WriteAll(big));
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  ASSERT_TRUE(testsupport::SendAll(s, "ab"));
  testsupport::CloseSocket(s);
  char buf[4];
  // The peer has already closed, yet the two bytes it sent are still delivered. Only the following
  // Read reports kErrEOF.
  ASSERT_TRUE((*conn)->ReadFull(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "ab");
  auto r = (*conn)->Read(buf, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrEOF));
}

TEST(Net, RefusedCancelledAndAddresses) {
  uint16_t port;
  {
    testsupport::Listener l;
    port = l.Port();
  }
  // The listener has gone out of scope, so the port no longer accepts and dialing fails.
  EXPECT_FALSE(base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port), {.timeout = 5s}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the dial, so the error is kErrCanceled.
  cancel();
  auto c = base::DialTCP(ctx, "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrCanceled));

  // Binding to a local address before connecting.
  testsupport::Listener l;
  auto bound = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(l.Port()),
                             {.timeout = 2s, .localAddr = "127.0.0.1"});
  ASSERT_TRUE(bound) << bound.error().msg;
  EXPECT_EQ((*bound)->LocalIP(), "127.0.0.1");
  EXPECT_FALSE(base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(l.Port()),
                             {.localAddr = "not-an-ip"}));

  // Without a port, SplitHostPort fails. For IPv6 it strips the brackets, and JoinHostPort puts
  // them back.
  EXPECT_FALSE(base::SplitHostPort("1.2.3.4"));
  EXPECT_EQ(base::SplitHostPort("[::1]:22")->first, "::1");
  EXPECT_EQ(base::JoinHostPort("::1", 22), "[::1]:22");
}

TEST(Process, ExecutablePathAndLookPath) {
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().msg;
  auto path = std::filesystem::path(std::u8string(exe->begin(), exe->end()));
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << *exe;
  EXPECT_EQ(path.stem().string(), "base_test");

  // A path is taken as it is; a missing program is not found.
  EXPECT_EQ(base::LookPath(ChildPath()), std::optional<std::string>(ChildPath()));
  EXPECT_FALSE(base::LookPath("quarn-no-such-program"));
  EXPECT_FALSE(base::LookPath(""));
}
