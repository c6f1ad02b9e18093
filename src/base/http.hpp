#pragma once
// HTTP(S) requests on libcurl with the limits each caller sets: a whole-request
// limit, separate limits for the TCP connect and the TLS handshake, IPv4-only
// or IPv6-only connections, a cap on the body that is enforced while reading,
// and the caller's context on top (cancelling it aborts the request at once).
// Every request makes a connection of its own (no reuse, "Connection: close")
// and never goes through a proxy, whatever the environment says.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace base::http {

// Makes the TCP connection for a request to "host:port" (IPv6 literals in
// brackets). The returned connection is handed to libcurl as it is.
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, const std::string& hostport)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
  std::string userAgent;             // empty: no User-Agent header

  std::chrono::nanoseconds timeout{0};              // the whole request, dialing included; 0: none
  std::chrono::nanoseconds connectTimeout{0};       // TCP connect (default dialer); 0: none
  std::chrono::nanoseconds tlsHandshakeTimeout{0};  // 0: none
  int family = 0;                                   // 0 any, 4 IPv4 only, 6 IPv6 only (default dialer)
  size_t maxBody = 1 << 20;                         // at most this many body bytes are read

  std::string extraCAFile;  // PEM certificates trusted besides the system's (tests)
  DialFunc dial;            // empty: the default dialer below
};

struct Response {
  int status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body was longer than maxBody and reading stopped there
  std::string localAddr;   // "ip:port" of our end of the connection
  std::string remoteAddr;  // "ip:port" of the server's end
};

// The default dialer: host names through the system resolver (bounded by ctx),
// then DialTCP with the connect time-out and family, keep-alive off.
DialFunc SystemDialer(std::chrono::nanoseconds connectTimeout, int family);

// Sends the request and reads the response. Transport failures come back as
// "GET <url>: <reason>"; a response with any status is a success.
Result<Response> Do(const Context& ctx, const Request& req);

// URL query escaping (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view s);

}  // namespace base::http
