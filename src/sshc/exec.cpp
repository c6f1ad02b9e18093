// Running one command on a session channel.
#include "base/format.hpp"
#include "sshc/channel.hpp"
#include "sshc/client.hpp"
#include "sshc/memory.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

// The command's channel from its opening to its close: output goes to res,
// the exit status stays with the channel.
base::Result<void> execute(channel& ch, std::string_view command, std::string_view input, sshc::Result& res) {
  // Opening the channel only sends the request; the reply arrives later as an opened or openFailed
  // event.
  if (auto w = ch.open(); !w) return w;
  bool execAccepted = false;
  for (;;) {
    auto ev = ch.next();
    if (!ev) return base::Unexpected(ev.error());
    switch (ev->type) {
      case channel::event::kind::opened: {
        // The exec payload is the command as one SSH string, and the request asks for a reply.
        std::string cmd;
        appendString(cmd, command);
        if (auto w = ch.request("exec", true, cmd); !w) return w;
        break;
      }
      case channel::event::kind::openFailed:
        return base::Fail("сервер не открыл сессию (%d): %s", ev->code, ev->text);
      case channel::event::kind::data:
        // Data of type 1 is the command's standard error; all other data goes to standard output.
        appendOutput(ev->dataType == 1 ? res.Stderr : res.Stdout, ev->data);
        break;
      case channel::event::kind::success:
        // The command runs: its standard input follows, then EOF.
        if (execAccepted) break;
        execAccepted = true;
        if (auto w = ch.write(input); !w) return w;
        if (auto w = ch.eof(); !w) return w;
        break;
      case channel::event::kind::failure:
        // A failure before exec is accepted means the command never ran; later failures are
        // ignored.
        if (!execAccepted) return base::Fail("сервер отказался выполнить команду");
        break;
      case channel::event::kind::closed:
        if (auto w = ch.close(); !w) return w;
        // A clean end needs the channel to be closed on our side as well and an exit status from
        // the server.
        if (!ch.exitReceived()) return base::Fail("команда завершилась без кода возврата");
        return {};
    }
  }
}

}  // namespace

base::Result<sshc::Result> Client::Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                       sshc::Result* partial) {
  // The lock serializes Run calls on one connection, and every failure leaves the client closed
  // for good.
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("соединение закрыто");
  sshc::Result res;
  base::Result<void> r;
  {
    // While the exchange runs, the guard's callback closes the socket if the context finishes, and
    // the guard ends with this block.
    base::OnDoneGuard watch(ctx, [this] { closeSocket(); });
    r = exchange(command, input, res);
  }
  if (r) return res;
  closed_ = true;
  if (partial) *partial = std::move(res);
  closeSocket();
  wipeSecrets();
  // If the context has ended, its error is reported rather than the I/O error that closing the
  // socket caused.
  if (auto e = ctx.Err()) return base::Unexpected(*e);
  return base::Unexpected(r.error());
}

base::Result<void> Client::exchange(std::string_view command, std::string_view input, sshc::Result& res) {
  // Each command gets a new channel number. The limit's message shows it in MiB by shifting 20
  // bits, so 8388608 bytes read as 8.
  channel ch(t_, nextID_++, kMaxOutput,
             base::Errorf("команда вывела больше %d МиБ — вывод не принят, соединение закрыто", kMaxOutput >> 20));
  auto r = execute(ch, command, input, res);
  // Partial results keep whatever exit status had arrived.
  res.Code = ch.exitCode();
  res.Signal = ch.exitSignal();
  return r;
}

}  // namespace sshc
