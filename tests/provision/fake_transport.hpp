#pragma once
// A scripted server for the runner's unit tests: it accepts the upload of a
// script, hands the uploaded text to a handler when it is executed, and
// records every command with its standard input.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "provision/provision.hpp"

namespace provtest {

struct Call {
  std::string command;
  std::string input;
};

// What the fake server knows and did; shared by all its connections.
struct FakeServer {
  std::mutex mu;
  std::vector<Call> calls;         // every command, in order
  std::vector<std::string> scripts;  // every executed script (prologue included)
  int dials = 0;
  int uploads = 0;
  std::string hostKey = "SHA256:fakekey";
  // Answers a command that is not an upload or the execution of an upload;
  // also gets the uploaded script text when one is executed (isScript true).
  std::function<base::Result<provision::Result>(const std::string& text, const std::string& input, bool isScript)>
      handler;
  // Fails the next n commands with a broken connection.
  int breakNext = 0;
  std::function<base::Result<void>()> onDial;  // may refuse a dial

  std::vector<std::string> scriptsContaining(const std::string& needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : scripts)
      if (s.find(needle) != std::string::npos) out.push_back(s);
    return out;
  }
};

class FakeTransport : public provision::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}
  base::Result<void> Close() override {
    closed = true;
    return {};
  }
  std::string HostKey() const override { return s_->hostKey; }
  base::Result<provision::Result> Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                      provision::Result* partial) override {
    std::string cmd(command), in(input);
    {
      std::lock_guard lk(s_->mu);
      s_->calls.push_back({cmd, in});
      if (s_->breakNext > 0) {
        s_->breakNext--;
        return base::Unexpected(base::Error("sshc: соединение разорвано", "io.EOF"));
      }
    }
    if (closed) return base::Unexpected(base::Error("sshc: соединение закрыто"));
    if (cmd.rfind("umask 077 && f=", 0) == 0) {
      std::lock_guard lk(s_->mu);
      std::string path = base::Sprintf("/tmp/quarn-%06d.sh", ++s_->uploads);
      files_[path] = in;
      return provision::Result{path + "\n", "", 0};
    }
    for (const auto& [path, body] : files_) {
      if (cmd.find("bash " + path) != std::string::npos) {
        {
          std::lock_guard lk(s_->mu);
          s_->scripts.push_back(body);
        }
        return s_->handler(body, in, true);
      }
    }
    return s_->handler(cmd, in, false);
  }
  bool closed = false;

 private:
  std::shared_ptr<FakeServer> s_;
  std::map<std::string, std::string> files_;
};

inline provision::DialFunc FakeDial(std::shared_ptr<FakeServer> s) {
  return [s](const base::Context&) -> base::Result<std::unique_ptr<provision::Transport>> {
    {
      std::lock_guard lk(s->mu);
      s->dials++;
    }
    if (s->onDial)
      if (auto r = s->onDial(); !r) return base::Unexpected(r.error());
    return std::unique_ptr<provision::Transport>(std::make_unique<FakeTransport>(s));
  };
}

}  // namespace provtest
