// The child program of the process tests. Its first argument picks what it
// does:
//   wc                 counts its input bytes, prints the count, writes "oops" to
//                      its error output and exits with 3
//   args A B ...       prints each further argument on a line of its own
//   env NAME           prints the variable's value, or "<unset>"
//   cwd                prints the current folder
//   sleep SECONDS      sleeps
//   tree               starts "sleep 30" of its own, prints that child's
//                      identifier and sleeps 30 s
//   crash-thread       crashes on a second thread
//   exit CODE          exits with the code
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "support/support.hpp"

// The crash of "crash-thread": a real one, not a sanitizer's report of it.
__attribute__((no_sanitize("undefined"), no_sanitize_address)) static void crashHere() {
  volatile int* p = nullptr;
  *p = 1;
}

int main(int argc, char** argv) {
  testsupport::BinaryStdio();
  auto args = testsupport::Args(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "wc") {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::printf("%zu\n", in.size());
    std::fflush(stdout);
    std::fputs("oops\n", stderr);
    return 3;
  }
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); i++) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (mode == "env" && args.size() > 2) {
    std::string v;
    std::printf("%s\n", testsupport::GetEnv(args[2], v) ? v.c_str() : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    std::printf("%s\n", testsupport::CurrentDir().c_str());
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "tree") {
    base::ProcessOptions o;
    o.argv = {testsupport::ChildPath(), "sleep", "30"};
    o.newProcessGroup = false;
    auto p = base::Process::Start(o);
    if (!p) return 4;
    std::printf("%d\n", (*p)->Pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "crash-thread") {
    std::signal(SIGSEGV, SIG_DFL);
    std::thread(crashHere).join();
    return 0;
  }
  if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  return 2;
}
