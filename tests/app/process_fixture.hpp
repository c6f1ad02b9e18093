#pragma once
// Runs the built program as a child process and talks to it over HTTP.
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"

struct Program {
  std::unique_ptr<base::Process> proc;
  std::string line;   // the printed address line
  std::string url, host, token;
  int port = 0;
  std::string pending;  // output read past the line

  // Starts the program with these arguments; waits up to timeout for the
  // address line (an empty line when the program ended before printing it).
  // wrap goes in front of the program (for example "ip netns exec <name>");
  // exe replaces the built program (a copy of it elsewhere).
  static std::unique_ptr<Program> Start(const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                        const std::vector<std::string>& wrap = {}, const std::string& exe = {});
  // Everything printed on standard output and error after the line, up to
  // the end of the process.
  std::string drainOutput();
  // Exit code after waiting at most timeout (-100 on time-out, then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  httplib::Client client() const;
  httplib::Headers tokenHeader() const { return {{"X-Token", token}}; }
  std::string q(const std::string& path) const { return path + (path.find('?') == std::string::npos ? "?t=" : "&t=") + token; }
  ~Program();
};

// The environment the program runs with in the tests.
std::vector<std::string> ProgramEnv();

// A fresh folder for the test, removed when the test process ends.
std::string TempDir(const std::string& name);
std::string ReadAll(const std::string& path);
