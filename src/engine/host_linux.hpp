#pragma once
// Linux: the window's browser profile in the desktop user's home, prepared by
// the program while it runs as root.
#include <sys/types.h>

#include <string>

namespace engine {

// The profile folder ~/.cache/quarn-vpn/ui-window of the user with this home,
// uid and gid, made where missing and its window placement reset once (like
// resetWindowPlacement). Nothing is reached through a link: every folder is
// opened without following one, relative to its parent, and must belong to
// the user (or to root without write access for others); files are opened
// without following links, and only what is made here is handed to the user.
// Gives the folder's path even when it could not be prepared (the browser,
// started as the user, makes it then).
std::string userWindowProfile(const std::string& home, uid_t uid, gid_t gid);

}  // namespace engine
