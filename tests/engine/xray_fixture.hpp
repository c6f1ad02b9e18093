#pragma once
// A runner with a program folder and a data folder of its own, a real
// journal and the stand-in core (quarn_standin_xray) copied where the test
// wants it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "engine/xray.hpp"
#include "journal/journal.hpp"
#include "profile/fixture.hpp"
#include "support/support.hpp"

namespace xraytest {

using namespace std::chrono_literals;

inline profile::Server server() {
  auto s = fixture::FullServer();
  s.Name = "Мой сервер";
  return s;
}

// Polls until the condition holds or the limit passes.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct XrayRun : ::testing::Test {
  testsupport::TempDir prog{"xray-prog"}, data{"xray-data"};
  journal::Journal j;
  std::atomic<int> changes{0}, exits{0};
  std::unique_ptr<engine::Xray> x;

  void SetUp() override {
    x = std::make_unique<engine::Xray>(&j, runDir(), std::vector<std::string>{prog.str(), data.str()},
                                       [this] { changes++; });
    x->SetOnExit([this] { exits++; });
#ifdef _WIN32
    // Wine runs the tests elevated, where only the program's folder counts;
    // the tests take the data folder as a program without elevation does
    // (the elevated choice has a test of its own). On Linux the tests run as
    // root with folders of root's, which count either way.
    x->elevated = [] { return false; };
#endif
  }
  void TearDown() override { x.reset(); }

  std::string runDir() const { return base::JoinPath(data.str(), "run"); }
  std::string cfgPath() const { return base::JoinPath(runDir(), "xray-client.json"); }

  // The stand-in as the core in dir, told what to do by its side files.
  std::string install(const std::string& dir, const std::string& mode = "", const std::string& lines = "") {
    std::filesystem::create_directories(dir);
    std::string path = base::JoinPath(dir, engine::xrayExeName());
    std::filesystem::copy_file(QUARN_STANDIN_XRAY, path, std::filesystem::copy_options::overwrite_existing);
    setMode(path, mode);
    if (!lines.empty()) std::ofstream(path + ".lines", std::ios::binary) << lines;
    return path;
  }
  static void setMode(const std::string& core, const std::string& mode) {
    std::ofstream(core + ".mode", std::ios::binary) << mode;
  }

  // Entries of the core's source with exactly this text (as the journal
  // keeps it: temporary folder names look like secrets to its patterns).
  std::vector<journal::Entry> entries(const std::string& text) const {
    std::vector<journal::Entry> out;
    const std::string kept = j.Redact(text);
    for (auto& e : j.Entries())
      if (e.Source == "XRAY" && e.Text == kept) out.push_back(e);
    return out;
  }
  // Waits until n entries with this text are there.
  bool waitEntry(const std::string& text, size_t n = 1) {
    return waitFor([&] { return entries(text).size() >= n; });
  }
  // Position of the first entry with this text, -1 when missing.
  int indexOf(const std::string& text) const {
    auto all = j.Entries();
    for (size_t i = 0; i < all.size(); i++)
      if (all[i].Text == j.Redact(text)) return static_cast<int>(i);
    return -1;
  }
  // Waits until the stand-in has printed all its lines on both streams.
  // (n: the count of starts so far.)
  bool ready(size_t n = 1) {
    return waitEntry("[Info] stand-in: stdout done", n) && waitEntry("[Info] stand-in: stderr done", n);
  }
};

}  // namespace xraytest
