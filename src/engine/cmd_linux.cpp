// Linux: no OEM code page, SIGINT to the child's process group.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "engine/cmd.hpp"

extern char** environ;

namespace engine {

unsigned oemCodePage() { return 0; }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<void> interrupt(const base::Process& p) {
  if (p.Pid() <= 0) return base::Fail("процесс не запущен");
  if (::kill(-p.Pid(), SIGINT) != 0) return base::Fail("%s", std::string(std::strerror(errno)));
  return {};
}

}  // namespace engine
