#pragma once
// Running the system's tools: hidden, without a console window, with their
// output turned into readable UTF-8 text; and the helpers that read what
// PowerShell prints.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/partial.hpp"
#include "base/process.hpp"

namespace engine {

// What a tool printed (value) and how it ended (err). The text is there in
// both cases.
using CmdResult = base::Partial<std::string>;

// The tools the Windows parts run, as replaceable operations: tests record
// the exact arguments through fakes of these.
struct Tools {
  // netsh with arguments: decoded, trimmed combined output.
  std::function<CmdResult(const std::vector<std::string>& args)> netsh;
  // A PowerShell script (the preamble is put in front) with a list of names
  // passed through the environment: standard output.
  std::function<CmdResult(const std::string& script, const std::vector<std::string>& names)> ps;
  // Any program: decoded combined output.
  std::function<CmdResult(const std::string& program, const std::vector<std::string>& args)> runCmd;
};
// The real tools of this system.
Tools SystemTools();

// Runs a program to its end and returns its combined output, decoded.
CmdResult runCmd(const std::string& program, const std::vector<std::string>& args);
// runCmd of "netsh", trimmed; a failure reads "netsh <args>: <error>: <text>".
CmdResult netsh(const std::vector<std::string>& args);
// powershell.exe -NoProfile -NonInteractive -Command <preamble><script>; exit 0
// with QUARN_NAMES set to the names, one a line.
CmdResult ps(const std::string& script, const std::vector<std::string>& names);

inline constexpr std::string_view kPSPreamble =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference='SilentlyContinue'; "
    "$names=@(($env:QUARN_NAMES -split [char]10) | Where-Object { $_ -ne '' }); $T=[char]9; ";

// The four arguments of powershell.exe for a script.
std::vector<std::string> psArgs(const std::string& script);
// The environment entry that passes the names.
std::string psNamesEnv(const std::vector<std::string>& names);
// The error of a failed netsh run.
base::Error netshError(const std::vector<std::string>& args, const base::Error& err, std::string_view text);

// Non-empty trimmed lines, without a byte-order mark at their start.
std::vector<std::string> psLines(std::string_view text);
// A readable text out of PowerShell's error output (its "#< CLIXML" form too).
std::string cleanPSErr(std::string_view text);
// Console output decoded: with OEM code page 866 the upper half is Cyrillic,
// any other page is taken as it stands.
std::string oemToUTF8(std::string_view bytes);
std::string decodeOEM(unsigned codePage, std::string_view bytes);
// The system's OEM code page (0 where there is none).
unsigned oemCodePage();

// The environment of this process as "NAME=value" entries.
std::vector<std::string> environment();

// Asks a child started in a process group of its own to stop: a console
// break on Windows, SIGINT to its group on Linux.
base::Result<void> interrupt(const base::Process& p);

}  // namespace engine
