#pragma once
// The few socket operations the control server's listener needs, on
// non-blocking sockets; sockets_linux.cpp and sockets_windows.cpp implement
// them with poll and WSAPoll.
#include <httplib.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace app::sock {

using Handle = socket_t;

// A listening socket on 127.0.0.1:port (0: a free port), non-blocking, with
// the system's largest backlog.
base::Result<Handle> ListenLoopback(int port);
int LocalPort(Handle h);

// The next waiting connection, non-blocking; INVALID_SOCKET when none waits
// or accepting failed. exhausted tells that the process or the system ran out
// of descriptors (the connection stays waiting).
Handle Accept(Handle listener, bool& exhausted);

// Read and write results below zero.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
// Bytes read, 0 at the end of the stream, kWouldBlock or kFailed.
long Recv(Handle h, char* buf, size_t n);
// Bytes written, kWouldBlock or kFailed; never raises a signal.
long Send(Handle h, const char* buf, size_t n);
// True while the peer has not closed the connection (data waiting counts as open).
bool Alive(Handle h);
void ShutdownWrite(Handle h);
void ShutdownBoth(Handle h);
void Close(Handle h);

struct Wait {
  Handle h = INVALID_SOCKET;
  bool in = false, out = false;     // what to wait for
  bool readable = false, writable = false;  // what came: readable also on hang-up and errors
};
// Waits at most ms milliseconds (0: only looks) until one of the sockets is
// ready; gives false on a failure of the wait itself.
bool Poll(std::vector<Wait>& waits, int ms);

// "ip" and port of either end.
void PeerAddr(Handle h, std::string& ip, int& port);
void LocalAddr(Handle h, std::string& ip, int& port);

}  // namespace app::sock
