// The gate of the control server (see listener.hpp): a poll loop over the
// listening socket and every connection whose head is still coming, and a
// bounded set of threads for the admitted ones.
#include "app/listener.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <set>

#include "app/sockets.hpp"
#include "base/strings.hpp"
#include "base/tasks.hpp"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
// Waits are cut into slices of this length, so that a stop is noticed.
constexpr auto kSlice = std::chrono::milliseconds(250);
// At most this many connections are taken from the backlog per round of the gate.
constexpr int kAcceptBatch = 64;
// A refused connection is read to its end up to this many bytes.
constexpr size_t kLingerBytes = 1 << 20;

const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nforbidden\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nbad request\n";

int millisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, kSlice.count()));
}

// Where the head ends (the position after its empty line), or npos.
size_t headEnd(const std::string& buf, size_t from) {
  size_t crlf = buf.find("\r\n\r\n", from);
  size_t lf = buf.find("\n\n", from);
  size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
  size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
  return std::min(a, b);
}

// An admitted connection with what the gate already read of it.
struct Admitted {
  sock::Handle h = INVALID_SOCKET;
  std::string buf;
  bool keep = false;
};

// A served connection as httplib reads and writes it: the bytes the gate read
// come first, then the socket, each read and write within the limit.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(sock::Handle h, std::string buf, std::chrono::milliseconds io, const std::atomic<bool>& stop)
      : h_(h), buf_(std::move(buf)), io_(io), stop_(stop) {}

  bool is_readable() const override { return off_ < buf_.size() || wait(true, Clock::now() + io_); }
  bool is_writable() const override { return wait(false, Clock::now() + io_) && sock::Alive(h_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - off_);
      std::copy_n(buf_.data() + off_, n, ptr);
      off_ += n;
      if (off_ == buf_.size()) buf_.clear(), off_ = 0;
      return static_cast<ssize_t>(n);
    }
    auto deadline = Clock::now() + io_;
    for (;;) {
      long r = sock::Recv(h_, ptr, size);
      if (r >= 0) return r;
      if (r == sock::kFailed || !wait(true, deadline)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto deadline = Clock::now() + io_;
    for (;;) {
      long r = sock::Send(h_, ptr, size);
      if (r >= 0) return r;
      if (r == sock::kFailed || !wait(false, deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { sock::PeerAddr(h_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sock::LocalAddr(h_, ip, port); }
  socket_t socket() const override { return h_; }

  // Waits for the next request on the connection; false when none began in time.
  bool next(std::chrono::milliseconds keepAlive) const {
    return off_ < buf_.size() || wait(true, Clock::now() + keepAlive);
  }

 private:
  bool wait(bool in, Clock::time_point deadline) const {
    for (;;) {
      if (stop_) return false;
      std::vector<sock::Wait> w{{h_, in, !in}};
      if (!sock::Poll(w, millisUntil(deadline))) return false;
      if (in ? w[0].readable : w[0].writable) return true;
      if (Clock::now() >= deadline) return false;
    }
  }

  sock::Handle h_;
  std::string buf_;
  size_t off_ = 0;
  std::chrono::milliseconds io_;
  const std::atomic<bool>& stop_;
};

}  // namespace

struct Listener::Shared {
  sock::Handle listener = INVALID_SOCKET;
  ListenLimits limits;
  Check check;
  Serve serve;
  std::atomic<bool> stop{false};

  // The worker threads; Stop waits for every one.
  base::TaskGroup workers;

  std::mutex mu;
  bool stopped = false;
  size_t busy = 0;                 // worker threads
  std::deque<Admitted> queue;      // admitted, waiting for a worker
  std::set<sock::Handle> active;   // being served

  // Serves one admitted connection to its end; the socket stays open.
  void serveConnection(Admitted& a) {
    ConnStream strm(a.h, std::move(a.buf), limits.io, stop);
    int left = a.keep ? std::max(1, limits.keepAliveMax) : 1;
    for (;;) {
      bool close = left == 1;
      bool closed = false;
      bool ok = false;
      try {
        ok = serve(strm, close, closed);
      } catch (...) {
        ok = false;
      }
      if (!ok || closed || --left == 0) break;
      if (!strm.next(limits.keepAlive)) break;
    }
  }

  static void work(Shared* s, Admitted a) {
    for (;;) {
      s->serveConnection(a);
      {
        std::lock_guard lk(s->mu);
        s->active.erase(a.h);
      }
      sock::ShutdownBoth(a.h);
      sock::Close(a.h);
      std::lock_guard lk(s->mu);
      if (s->queue.empty() || s->stopped) {
        s->busy--;
        return;
      }
      a = std::move(s->queue.front());
      s->queue.pop_front();
      s->active.insert(a.h);
    }
  }

  // Gives an admitted connection to a worker, or to the queue, or closes it.
  static void handOff(const std::shared_ptr<Shared>& s, Admitted a) {
    std::unique_lock lk(s->mu);
    if (!s->stopped && s->busy < s->limits.workers) {
      s->busy++;
      s->active.insert(a.h);
      // The workers live no longer than the listener's Stop, which waits
      // for them before the shared state can go.
      bool started = s->workers.Go(
          [w = s.get(), h = a.h, buf = std::move(a.buf), keep = a.keep](const base::Context&) mutable {
            work(w, Admitted{h, std::move(buf), keep});
          });
      if (started) return;
      s->busy--;
      s->active.erase(a.h);
    } else if (!s->stopped && s->queue.size() < s->limits.queued) {
      s->queue.push_back(std::move(a));
      return;
    }
    lk.unlock();
    sock::Close(a.h);
  }
};

namespace {

// A connection in the gate: its head is still coming, or it was refused and
// is read to its end.
struct Pending {
  sock::Handle h = INVALID_SOCKET;
  std::string buf;
  Clock::time_point deadline;
  bool refused = false;
  size_t drained = 0;
};

enum class Step { Stay, Close, Gone };

// Refuses a connection: the answer now, the rest of the request read and
// dropped until the client closes or the linger time ends.
Step refuse(Pending& p, const std::string& answer, const ListenLimits& limits) {
  if (sock::Send(p.h, answer.data(), answer.size()) != static_cast<long>(answer.size())) return Step::Close;
  sock::ShutdownWrite(p.h);
  p.refused = true;
  p.buf.clear();
  p.buf.shrink_to_fit();
  p.deadline = Clock::now() + limits.linger;
  return Step::Stay;
}

// Reads what has arrived; decides once the head is complete.
Step progress(const std::shared_ptr<Listener::Shared>& s, Pending& p) {
  char chunk[4096];
  if (p.refused) {
    for (;;) {
      long r = sock::Recv(p.h, chunk, sizeof chunk);
      if (r == sock::kWouldBlock) return Step::Stay;
      if (r <= 0) return Step::Close;
      p.drained += static_cast<size_t>(r);
      if (p.drained > kLingerBytes) return Step::Close;
    }
  }
  for (;;) {
    long r = sock::Recv(p.h, chunk, sizeof chunk);
    if (r == sock::kWouldBlock) return Step::Stay;
    if (r <= 0) return Step::Close;
    size_t from = p.buf.size() < 3 ? 0 : p.buf.size() - 3;
    p.buf.append(chunk, static_cast<size_t>(r));
    size_t end = headEnd(p.buf, from);
    if (end == std::string::npos) {
      if (p.buf.size() > s->limits.headBytes) return refuse(p, kBadRequest, s->limits);
      continue;
    }
    if (end > s->limits.headBytes) return refuse(p, kBadRequest, s->limits);
    auto head = ParseHead(std::string_view(p.buf).substr(0, end));
    if (!head) return refuse(p, kBadRequest, s->limits);
    Admit a = Admit::Refuse;
    try {
      a = s->check(*head);
    } catch (...) {
      a = Admit::Refuse;
    }
    if (a == Admit::Refuse) return refuse(p, kForbidden, s->limits);
    Listener::Shared::handOff(s, Admitted{p.h, std::move(p.buf), a == Admit::Keep});
    return Step::Gone;
  }
}

void gateLoop(const std::shared_ptr<Listener::Shared>& s, sock::Handle listener) {
  std::list<Pending> pending;  // oldest first
  std::vector<sock::Wait> waits;
  std::vector<std::list<Pending>::iterator> polled;
  auto drop = [&](std::list<Pending>::iterator it) {
    sock::Close(it->h);
    return pending.erase(it);
  };
  while (!s->stop) {
    waits.assign(1, sock::Wait{listener, true, false});
    polled.clear();
    auto wake = Clock::now() + kSlice;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      waits.push_back(sock::Wait{it->h, true, false});
      polled.push_back(it);
      wake = std::min(wake, it->deadline);
    }
    if (!sock::Poll(waits, millisUntil(wake))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto now = Clock::now();
    for (size_t i = 0; i < polled.size(); ++i) {
      auto it = polled[i];
      Step st = waits[i + 1].readable ? progress(s, *it) : Step::Stay;
      if (st == Step::Gone) {
        pending.erase(it);
      } else if (st == Step::Close || it->deadline <= now) {
        drop(it);
      }
    }
    if (!waits[0].readable) continue;
    for (int n = 0; n < kAcceptBatch && !s->stop; ++n) {
      bool exhausted = false;
      sock::Handle h = sock::Accept(listener, exhausted);
      if (h == INVALID_SOCKET) {
        if (!exhausted) break;
        // Out of descriptors: the oldest waiting connection makes room,
        // or the gate gives the rest of the program a moment.
        if (pending.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
        }
        drop(pending.begin());
        continue;
      }
      if (pending.size() >= std::max<size_t>(1, s->limits.pending)) drop(pending.begin());
      pending.push_back(Pending{h, {}, Clock::now() + s->limits.head});
      // The head of a prompt client is usually there already.
      auto it = std::prev(pending.end());
      Step st = progress(s, *it);
      if (st == Step::Gone) {
        pending.erase(it);
      } else if (st == Step::Close) {
        drop(it);
      }
    }
  }
  for (auto& p : pending) sock::Close(p.h);
  sock::Close(listener);
}

}  // namespace

std::optional<RequestHead> ParseHead(std::string_view text) {
  RequestHead h;
  bool first = true;
  bool hostSeen = false, tokenSeen = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      auto parts = base::Split(std::string(line), " ");
      if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1][0] != '/' ||
          !base::HasPrefix(parts[2], "HTTP/1."))
        return std::nullopt;
      h.method = parts[0];
      std::string target = parts[1];
      size_t q = target.find('?');
      h.path = httplib::detail::decode_url(target.substr(0, q), false);
      if (q != std::string::npos) {
        for (const auto& kv : base::Split(target.substr(q + 1), "&")) {
          size_t eq = kv.find('=');
          if (httplib::detail::decode_url(kv.substr(0, eq), true) != "t") continue;
          h.t = eq == std::string::npos ? "" : httplib::detail::decode_url(kv.substr(eq + 1), true);
          break;
        }
      }
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (!hostSeen && base::EqualFold(name, "Host")) {
      h.host = value;
      hostSeen = true;
    } else if (!tokenSeen && base::EqualFold(name, "X-Token")) {
      h.xToken = value;
      tokenSeen = true;
    }
  }
  if (first) return std::nullopt;
  return h;
}

base::Result<std::unique_ptr<Listener>> Listener::Open(int port, const ListenLimits& limits) {
  auto h = sock::ListenLoopback(port);
  if (!h) return base::Unexpected(h.error());
  std::unique_ptr<Listener> l(new Listener());
  l->port_ = sock::LocalPort(*h);
  l->shared_ = std::make_shared<Shared>();
  l->shared_->listener = *h;
  l->shared_->limits = limits;
  return l;
}

void Listener::Start(Check check, Serve serve) {
  if (gate_.joinable()) return;
  shared_->check = std::move(check);
  shared_->serve = std::move(serve);
  gate_ = std::thread([s = shared_] { gateLoop(s, s->listener); });
}

void Listener::Stop() {
  if (!shared_) return;
  auto s = shared_;
  s->stop = true;
  if (gate_.joinable()) {
    gate_.join();  // the gate closes the listening socket
  } else if (s->listener != INVALID_SOCKET) {
    sock::Close(s->listener);
  }
  s->listener = INVALID_SOCKET;
  {
    std::lock_guard lk(s->mu);
    s->stopped = true;
    for (auto& a : s->queue) sock::Close(a.h);
    s->queue.clear();
    for (auto h : s->active) sock::ShutdownBoth(h);
  }
  // The connections being served are cut; their handlers end and are
  // waited for.
  s->workers.Stop();
}

Listener::~Listener() { Stop(); }

}  // namespace app
