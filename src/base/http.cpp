/*
 * Performs one HTTP or HTTPS request per call through libcurl, over a TCP connection dialed here
 * rather than by libcurl. Do parses the URL and dials through the request's dial function or
 * SystemDialer. It then hands the connected socket to libcurl through the socket callbacks and
 * pins the host name to the dialed address, so libcurl neither resolves nor connects. The transfer
 * runs in a multi-handle loop that the context's done callback can wake. The body is capped at
 * maxBody, and libcurl codes are mapped to descriptive errors. With an OpenSSL backend, trust
 * stores are built once per extra CA path and shared.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/dns.hpp"
#include "base/format.hpp"

namespace base::http {

using namespace std::chrono;

namespace {

void globalInit() {
  static std::once_flag once;
  // curl_global_init must not race with other libcurl setup, so call_once runs it once per
  // process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares the first seven characters of libcurl's TLS library name; only then may onSSLContext
// treat the context pointer as an OpenSSL SSL_CTX.
bool opensslBackend() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && v->ssl_version && std::strncmp(v->ssl_version, "OpenSSL", 7) == 0;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // Belongs to the Conn that Do holds; libcurl borrows its socket for the transfer.
  Conn* conn = nullptr;
  // Ensures the socket is handed to libcurl at most once.
  bool handedOver = false;
  std::string body;
  // Largest body kept, in bytes; a cap of 0 keeps nothing.
  size_t cap = 0;
  bool truncated = false;
  std::string extraCA;
};

// Returning less than len makes libcurl stop with CURLE_WRITE_ERROR, which Do turns back into
// success when truncated is set. Example: cap 10, 8 bytes held, 5 arriving keeps 2 and sets
// truncated.
size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  size_t room = t->cap - t->body.size();
  if (len > room) {
    // Keep what fits and stop reading: the rest of the body never arrives
    // in memory.
    t->body.append(p, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(p, len);
  return len;
}

// The connection is made before libcurl starts; it receives the connected
// socket here and must neither connect nor close it.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(ud);
  // Any other socket request, or a second request, gets CURL_SOCKET_BAD, so libcurl cannot open a
  // connection of its own.
  if (purpose != CURLSOCKTYPE_IPCXN || t->handedOver || !t->conn) return CURL_SOCKET_BAD;
  t->handedOver = true;
  return static_cast<curl_socket_t>(t->conn->fd());
}

// Tells libcurl the socket is already connected, so it skips connecting.
int onSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int onCloseSocket(void*, curl_socket_t) { return 0; }  // the Conn closes it

// The trusted certificates: the system's, plus an extra file if one is
// given. Reading the system's bundle is the costliest part of a request to a
// local service, so each store is made once and shared (OpenSSL's stores are
// safe to share between threads); a changed extra file is not read again.
X509_STORE* sharedStore(const std::string& extraCA) {
  static std::mutex mu;
  // The map is allocated and never deleted, so stores that were handed out stay valid for the
  // whole process.
  static std::map<std::string, X509_STORE*>* stores = new std::map<std::string, X509_STORE*>();
  std::lock_guard lk(mu);
  if (auto it = stores->find(extraCA); it != stores->end()) return it->second;
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  // Default paths load the system bundle. PARTIAL_CHAIN accepts a chain that ends at any
  // certificate in the store, not only at a self-signed root.
  X509_STORE_set_default_paths(s);
  X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
  // A failed load caches nothing, so the next request with the same file tries again.
  if (!extraCA.empty() && X509_STORE_load_file(s, extraCA.c_str()) != 1) {
    X509_STORE_free(s);
    return nullptr;
  }
  (*stores)[extraCA] = s;
  return s;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  X509_STORE* store = sharedStore(t->extraCA);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes its own reference to the store, so freeing the SSL context does not free the shared
  // store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

std::string stripBrackets(std::string h) {
  // Removes one pair of surrounding brackets, as an IPv6 literal host has in a URL, so ParseIP and
  // JoinHostPort see the bare address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

Error describe(CURLcode rc, const char* errbuf) {
  // Prefers libcurl's detailed error buffer and falls back to the generic text for the code.
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Errorf("не удалось подключиться: %s", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Errorf("сертификат сервера не принят: %s", detail);
    case CURLE_SSL_CONNECT_ERROR:
      return Errorf("ошибка TLS: %s", detail);
    case CURLE_GOT_NOTHING:
      return Errorf("сервер закрыл соединение, не ответив");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return Errorf("обрыв соединения: %s", detail);
    case CURLE_PARTIAL_FILE:
      return Errorf("ответ оборван: %s", detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return Errorf("сервер ответил не по протоколу HTTP: %s", detail);
    default:
      return Errorf("%s", detail);
  }
}

// Wakes the transfer loop from another thread while the multi handle lives.
struct Waker {
  // Guards multi, so a wake from another thread never reaches a handle after detach has cleared
  // it.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

// Keeps the unreserved characters and percent-encodes every other byte in uppercase hex, so a
// space becomes %20, never '+'.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

DialFunc SystemDialer(nanoseconds connectTimeout, int family) {
  // family 4 or 6 limits both lookup and dialing to that family; any other value allows both. A
  // literal address of the wrong family is rejected without dialing.
  return [connectTimeout, family](const Context& ctx, const std::string& hostport) -> Result<std::unique_ptr<Conn>> {
    auto hp = SplitHostPort(hostport);
    if (!hp) return Unexpected(hp.error());
    auto [host, port] = *hp;
    std::string net = family == 4 ? "tcp4" : family == 6 ? "tcp6" : "tcp";
    std::vector<std::string> addrs;
    if (auto lit = dns::ParseIP(host)) {
      if ((family == 4 && !lit->Is4()) || (family == 6 && lit->Is4()))
        return Fail("dial %s %s: адрес другого семейства", net, hostport);
      addrs.push_back(host);
    } else {
      auto r = dns::SystemLookup(ctx, host, family, nanoseconds(0));
      if (!r) return Fail("dial %s %s: DNS: %w", net, hostport, r.error());
      addrs = *r;
    }
    DialOptions o;
    o.timeout = connectTimeout;
    o.keepAlive = nanoseconds(0);
    o.family = family;
    Error last;
    // Tries the addresses in order and returns the first connection made. It stops early once the
    // context is done and otherwise returns the last error.
    for (const auto& a : addrs) {
      auto c = DialTCP(ctx, JoinHostPort(a, port), o);
      if (c) return c;
      last = c.error();
      if (ctx.Done()) break;
    }
    return Unexpected(last);
  };
}

Result<Response> Do(const Context& parent, const Request& req) {
  globalInit();
  // A positive timeout bounds the whole request, dialing included; CancelGuard cancels the derived
  // context on every return path.
  auto [ctx, cancel] = req.timeout.count() > 0 ? WithTimeout(parent, req.timeout) : WithCancel(parent);
  CancelGuard cancelGuard(cancel);
  const std::string what = req.method + " " + req.url;

  // Whose limit ended the request: the caller's context or our whole-request limit.
  auto stopped = [&]() -> Error {
    if (auto e = parent.Err()) return *e;
    return KindErrorf(kErrTimeout, "время ожидания ответа истекло (%s)", req.timeout);
  };

  // Host and port of the URL.
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
    return Fail("неверный адрес %q", req.url);
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(url.get(), p, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = stripBrackets(part(CURLUPART_HOST, 0));
  // CURLU_DEFAULT_PORT fills in the scheme's port (80 or 443) when the URL names none.
  std::string portText = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if ((scheme != "http" && scheme != "https") || host.empty() || portText.empty())
    return Fail("неверный адрес %q", req.url);
  uint16_t port = static_cast<uint16_t>(std::stoi(portText));
  std::string hostport = JoinHostPort(host, port);

  // The connection.
  DialFunc dial = req.dial ? req.dial : SystemDialer(req.connectTimeout, req.family);
  auto conn = dial(ctx, hostport);
  if (!conn) {
    if (ctx.Done()) return Fail("%s: %w", what, stopped());
    return Fail("%s: %w", what, conn.error());
  }
  Response resp;
  resp.localAddr = (*conn)->LocalAddr();
  resp.remoteAddr = (*conn)->RemoteAddr();
  auto remote = SplitHostPort(resp.remoteAddr);
  if (!remote) return Fail("%s: %w", what, remote.error());
  // A colon in the peer address marks IPv6; this picks the bracketed form and the IP resolve mode
  // below.
  bool remote6 = remote->first.find(':') != std::string::npos;

  Transfer t;
  t.conn = conn->get();
  t.cap = req.maxBody;
  t.extraCA = req.extraCAFile;

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Fail("%s: не удалось создать запрос", what);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Together with the empty proxy, NOPROXY "*" stops proxy environment variables from applying.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // One connection per request.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // With no reuse and a fresh connection, libcurl opens exactly one connection, which is the one
  // handed over through onOpenSocket.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // libcurl talks over the connection made above.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(nullptr, curl_slist_free_all);
  // For a host name, CURLOPT_RESOLVE pins "host:port:ip" to the peer already connected, so libcurl
  // never looks the name up; literal IP hosts need no entry.
  if (!dns::ParseIP(host)) {
    std::string ip = remote6 ? "[" + remote->first + "]" : remote->first;
    resolve.reset(curl_slist_append(nullptr, Sprintf("%s:%d:%s", host, port, ip).c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  }
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, remote6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockOpt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  // With the socket already connected, libcurl's connect phase is the TLS
  // handshake alone.
  if (req.tlsHandshakeTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, duration_cast<milliseconds>(req.tlsHandshakeTimeout).count())));
  // With an OpenSSL backend, CAINFO and CAPATH are cleared and onSSLContext installs the shared
  // store. With any other backend, only an extra CA file is passed, through CAINFO.
  if (opensslBackend()) {
    // libcurl loads nothing itself; the shared store is put in place.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  } else if (!req.extraCAFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.extraCAFile.c_str());
  }
  // Request line, headers and body.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  auto addHeader = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  // "Connection: close" matches the one-connection-per-request setup. The empty Expect header
  // stops libcurl from sending Expect: 100-continue and waiting before it sends the body.
  addHeader("Connection: close");
  addHeader("Expect:");
  for (const auto& h : req.headers) addHeader(h);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!req.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  // HEAD needs NOBODY so that libcurl does not wait for a body. Any method other than GET is sent
  // as a custom request line.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty()) {
    // libcurl does not copy POSTFIELDS, so req.body must stay alive until the transfer ends, which
    // it does inside this call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // The transfer, woken at once when the context ends.
  std::unique_ptr<CURLM, void (*)(CURLM*)> multi(curl_multi_init(), [](CURLM* m) { curl_multi_cleanup(m); });
  if (!multi) return Fail("%s: не удалось создать запрос", what);
  curl_multi_add_handle(multi.get(), e);
  // The done callback holds its own reference to the Waker. detach clears the multi pointer before
  // the multi handle is destroyed, so a late wake finds nothing to wake.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  bool finished = false;
  CURLcode rc = CURLE_OK;
  {
    OnDoneGuard wake(ctx, [waker] { waker->wake(); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          rc = m->data.result;
        }
      }
      // The loop ends on completion, on a multi-handle error or when the context is done; a multi
      // error returns at once with the easy handle removed.
      if (finished || mc != CURLM_OK || ctx.Done()) {
        if (!finished && mc != CURLM_OK) {
          waker->detach();
          curl_multi_remove_handle(multi.get(), e);
          return Fail("%s: %s", what, std::string(curl_multi_strerror(mc)));
        }
        break;
      }
      // Waits for socket activity for up to one second; curl_multi_wakeup from the done callback
      // ends the wait early.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  waker->detach();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t appConnect = 0;
  // An app-connect time of zero means the TLS handshake never finished, which is used below to
  // tell a handshake timeout from other timeouts.
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  curl_multi_remove_handle(multi.get(), e);

  // The loop ended without a finished transfer only because the context is done.
  if (!finished) return Fail("%s: %w", what, stopped());
  // The write error that onWrite caused to cut the body short becomes success, and the response is
  // marked truncated.
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc == CURLE_OPERATION_TIMEDOUT && scheme == "https" && appConnect == 0)
    return Unexpected(
        Errorf("%s: %w", what, KindErrorf(kErrTimeout, "TLS: время рукопожатия истекло (%s)", req.tlsHandshakeTimeout)));
  if (rc != CURLE_OK) {
    // When the context has ended, its limit is reported instead of the libcurl error it caused.
    if (ctx.Done()) return Fail("%s: %w", what, stopped());
    return Fail("%s: %w", what, describe(rc, errbuf));
  }
  resp.status = static_cast<int>(status);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  return resp;
}

}  // namespace base::http
