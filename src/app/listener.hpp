#pragma once
// The control server's front door. One thread accepts the connections on the
// loopback address and reads the request heads of all of them as they come,
// each within a short time; the admission check (host and token) runs on the
// head before anything else, refused requests are answered at once, and only
// admitted connections are served, on a bounded number of threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace httplib {
class Stream;
}

namespace app {

struct ListenLimits {
  // The whole request head (request line and headers) must arrive within this
  // time after the connection was accepted, and within this many bytes.
  std::chrono::milliseconds head{5000};
  size_t headBytes = 32 * 1024;
  // Connections whose head is still coming: a new one beyond this pushes out
  // the oldest.
  size_t pending = 256;
  // Admitted connections served at once; how many more wait for their turn
  // (beyond that they are closed).
  size_t workers = 64;
  size_t queued = 256;
  // On a served connection: the limit of each read and write, the wait for a
  // further request and the number of requests it may carry.
  std::chrono::milliseconds io{10000};
  std::chrono::milliseconds keepAlive{5000};
  int keepAliveMax = 5;
  // A refused connection is read to its end for at most this long before it
  // is closed, so that the refusal reaches a client still sending its body.
  std::chrono::milliseconds linger{2000};
};

// What admission looks at.
struct RequestHead {
  std::string method;
  std::string path;          // decoded, without the query
  std::string t;             // the query parameter "t", decoded
  std::string host, xToken;  // the headers Host and X-Token (the first of each)
};
// The request line and headers up to the empty line; nothing when the text is
// not a request head.
std::optional<RequestHead> ParseHead(std::string_view text);

enum class Admit {
  Refuse,  // answered 403 at once, the connection closed
  Once,    // one request is served, then the connection is closed
  Keep,    // served as long as the client keeps the connection
};

class Listener {
 public:
  using Check = std::function<Admit(const RequestHead&)>;
  // Reads one request from the stream and answers it (close: the last one on
  // this connection); false when the connection cannot go on; closed is set
  // when the request asked to close it.
  using Serve = std::function<bool(httplib::Stream& strm, bool close, bool& closed)>;

  // Listens on 127.0.0.1:port (0: a free port); connections wait until Start.
  static base::Result<std::unique_ptr<Listener>> Open(int port, const ListenLimits& limits);
  // Serves in the background.
  void Start(Check check, Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  // Stops accepting, closes the connections not yet served, cuts those
  // being served and waits for their workers to end. Idempotent.
  void Stop();

  struct Shared;

 private:
  Listener() = default;
  std::shared_ptr<Shared> shared_;
  int port_ = 0;
  std::thread gate_;
};

}  // namespace app
