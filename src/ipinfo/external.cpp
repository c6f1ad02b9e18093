/*
 * Asks each URL of the table's external list in turn for the visible address and returns the first
 * usable answer, together with that URL and the local address the request used. Each failed
 * request or wrong status adds a note. When none answers, the notes joined with "; " become the
 * error.
 */
#include "base/format.hpp"
#include "base/http.hpp"
#include "ipinfo/ipinfo.hpp"
#include "ipinfo/text.hpp"

namespace ipinfo {

using namespace std::chrono;

base::Result<ExternalIPResult> ExternalIP(const base::Context& ctx, const ServiceTable& t) {
  std::vector<std::string> notes;
  for (const auto& url : t.external) {
    base::http::Request r;
    r.url = url;
    r.userAgent = "curl/8.0";
    r.timeout = seconds(10);
    r.connectTimeout = seconds(8);
    r.tlsHandshakeTimeout = seconds(8);
    r.maxBody = 256;
    r.extraCAFile = t.extraCA;
    r.dial = systemDial(0, seconds(8), t.systemDNS);
    auto resp = base::http::Do(ctx, r);
    if (!resp) {
      // The request error starts with the method and URL; the note names the
      // URL once.
      const base::Error& e = resp.error();
      notes.push_back(url + ": " + (e.cause ? e.cause->msg : e.msg));
      continue;
    }
    std::string text = trim(resp->body);
    // Accepts only a 200 reply with a non-empty body of at most 45 characters after trimming,
    // which is enough for an address's text form.
    if (resp->status == 200 && !text.empty() && text.size() <= 45)
      return ExternalIPResult{std::move(text), url, resp->localAddr};
    notes.push_back(base::Sprintf("%s: HTTP %d", url, resp->status));
  }
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return base::Unexpected(base::Error(joined));
}

}  // namespace ipinfo
