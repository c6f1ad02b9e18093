#include "engine/cmd.hpp"

#include <re2/re2.h>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace engine {

namespace {

// How a finished child ended, as a process error.
base::Result<void> exitError(const base::ExitStatus& st) {
  if (st.Success()) return {};
  if (st.signal != 0) return base::Fail("signal: %d", st.signal);
  return base::Fail("exit status %d", st.code);
}

CmdResult run(base::ProcessOptions o) {
  o.hideWindow = true;
  auto r = base::Run(base::Context::Background(), std::move(o));
  if (!r) return CmdResult::Fail(r.error());
  return CmdResult::With(r->out, exitError(r->status));
}

// Code page 866: the upper half, 0x80 to 0xFF.
constexpr char16_t kCP866[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};

}  // namespace

std::string decodeOEM(unsigned codePage, std::string_view bytes) {
  if (codePage != 866) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      base::AppendRune(out, kCP866[c - 0x80]);
    }
  }
  return out;
}

std::string oemToUTF8(std::string_view bytes) { return decodeOEM(oemCodePage(), bytes); }

CmdResult runCmd(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stderrToStdout = true;
  CmdResult r = run(std::move(o));
  r.value = oemToUTF8(r.value);
  return r;
}

base::Error netshError(const std::vector<std::string>& args, const base::Error& err, std::string_view text) {
  return base::Errorf("netsh %s: %v: %s", base::Join(args, " "), err, std::string(text));
}

CmdResult netsh(const std::vector<std::string>& args) {
  CmdResult r = runCmd("netsh", args);
  r.value = std::string(base::TrimSpace(r.value));
  if (!r.ok()) r.err = netshError(args, *r.err, r.value);
  return r;
}

std::vector<std::string> psArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kPSPreamble) + script + "; exit 0"};
}

std::string psNamesEnv(const std::vector<std::string>& names) { return "QUARN_NAMES=" + base::Join(names, "\n"); }

CmdResult ps(const std::string& script, const std::vector<std::string>& names) {
  base::ProcessOptions o;
  o.argv = {"powershell.exe"};
  auto args = psArgs(script);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (auto& e : environment())
    if (!base::HasPrefix(base::ToLower(e), "quarn_names=")) env.push_back(std::move(e));
  env.push_back(psNamesEnv(names));
  o.env = std::move(env);
  o.hideWindow = true;
  auto r = base::Run(base::Context::Background(), std::move(o));
  if (!r) return CmdResult::Fail(r.error());
  auto st = exitError(r->status);
  if (st) return CmdResult(r->out);
  std::string detail = cleanPSErr(r->err);
  if (detail.empty()) detail = std::string(base::TrimSpace(r->out));
  return CmdResult(r->out, base::Errorf("%v: %s", st.error(), detail));
}

Tools SystemTools() {
  return Tools{
      .netsh = [](const std::vector<std::string>& a) { return netsh(a); },
      .ps = [](const std::string& s, const std::vector<std::string>& n) { return ps(s, n); },
      .runCmd = [](const std::string& p, const std::vector<std::string>& a) { return runCmd(p, a); },
  };
}

std::vector<std::string> psLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : base::Split(text, "\n")) {
    std::string_view l = line;
    if (base::HasPrefix(l, "\xEF\xBB\xBF")) l.remove_prefix(3);
    l = base::TrimSpace(l);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

std::string cleanPSErr(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!base::HasPrefix(t, "#< CLIXML")) return std::string(t);
  // The error pieces of the serialised stream, shortest match, across lines.
  static const RE2 re(R"((?s)<S S="Error">(.*?)</S>)");
  std::vector<std::string> parts;
  re2::StringPiece input(t.data(), t.size());
  std::string piece;
  while (RE2::FindAndConsume(&input, re, &piece)) {
    std::string s;
    for (size_t i = 0; i < piece.size();) {
      struct Rep {
        std::string_view from, to;
      };
      static constexpr Rep reps[] = {{"_x000D_", ""},  {"_x000A_", " "}, {"&lt;", "<"},  {"&gt;", ">"},
                                     {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}};
      bool replaced = false;
      for (const auto& r : reps) {
        if (std::string_view(piece).substr(i, r.from.size()) == r.from) {
          s += r.to;
          i += r.from.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) s.push_back(piece[i++]);
    }
    auto trimmed = base::TrimSpace(s);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  return base::Join(parts, " ");
}

}  // namespace engine
