/*
 * Turns the argument list into Flags, reading flags left to right until the first argument that is
 * not a dash flag, or past a lone "--"; whatever follows lands in Rest. A help flag returns at
 * once, so later arguments, even invalid ones, are never checked. IsHiddenMode is a separate test
 * of the exact three-argument child-process shape.
 */
#include "app/flags.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.hpp"

namespace app {

namespace {

// Only these twelve spellings are accepted; anything else, such as "yes", fails.
base::Result<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return base::Fail("parse error");
}

base::Result<int> parseInt(const std::string& v) {
  if (v.empty()) return base::Fail("parse error");
  errno = 0;
  char* end = nullptr;
  // Base 0 lets strtoll read prefixes: "0x1F" gives 31 and "010" gives 8, not 10.
  long long n = std::strtoll(v.c_str(), &end, 0);
  // Trailing text such as "80a" fails, while leading blanks are skipped by strtoll.
  if (*end != '\0') return base::Fail("parse error");
  if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return base::Fail("value out of range");
  return static_cast<int>(n);
}

}  // namespace

bool IsHiddenMode(const std::vector<std::string>& args, std::string* configPath) {
  if (args.size() < 3 || args[0] != "engine-xray" || args[1] != "-c") return false;
  if (configPath) *configPath = args[2];
  return true;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -autostart\n"
         "    \tзапуск из Планировщика при входе в Windows (окно не открывается)\n"
         "  -cleanup\n"
         "    \tубрать следы программы из системы (вызывает деинсталлятор)\n"
         "  -data string\n"
         "    \tпапка данных (по умолчанию %APPDATA%\\QUARN_VPN)\n"
         "  -nowindow\n"
         "    \tне открывать окно, только напечатать адрес\n"
         "  -port int\n"
         "    \tпорт локальной страницы (0 — любой свободный)\n";
}

base::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or a plain word ends the flags and stays in Rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    // The "--" itself is consumed, so Rest starts after it.
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=x", where no usable name is left.
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail("bad flag syntax: %s", a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      f.Help = true;
      return f;
    }
    // A boolean flag takes a value only after "=": in "-nowindow false" the word "false" ends the
    // flags and goes to Rest.
    bool* boolFlag = name == "nowindow" ? &f.NoWindow : name == "autostart" ? &f.Autostart : name == "cleanup" ? &f.Cleanup : nullptr;
    if (boolFlag) {
      if (!hasValue) {
        *boolFlag = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) return base::Fail("invalid boolean value %q for -%s: parse error", value, name);
      *boolFlag = *b;
      continue;
    }
    if (name != "port" && name != "data") return base::Fail("flag provided but not defined: -%s", name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Fail("flag needs an argument: -%s", name);
      // The next argument is taken as the value even if it begins with a dash.
      value = args[++i];
    }
    if (name == "data") {
      f.Data = value;
    } else {
      auto n = parseInt(value);
      if (!n) return base::Fail("invalid value %q for flag -%s: %v", value, name, n.error());
      f.Port = *n;
    }
  }
  f.Rest.assign(args.begin() + static_cast<long>(i), args.end());
  return f;
}

}  // namespace app
