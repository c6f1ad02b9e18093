// The whole road of an AmneziaWG connection through the application, in
// process inside a lab namespace: "/api/xray/start" with "amneziawg" for a
// stored server whose address is our test server program in the peer
// namespace, with real obfuscation values. Traffic to a host behind the
// server passes through the tunnel (ping, and a TCP transfer that arrives
// from the tunnel address), and disconnecting removes the link and the
// routes.
#include "awg_lab.hpp"

namespace {

using applab::kServerIP;
using namespace std::chrono_literals;

using awglab::AWGRoad;

TEST_F(AWGRoad, ConnectCarryDisconnect) {
  prepare({Stored()});
  startApp();
  auto [code, body] = post("/api/xray/start", R"({"id":"a1","protocol":"amneziawg"})");
  ASSERT_EQ(code, 200) << body << "\n" << base::Join(journal(), "\n");
  ASSERT_TRUE(waitJournal("Туннель AmneziaWG работает (адаптер quarnawg)")) << base::Join(journal(), "\n");
  auto st = state();
  EXPECT_EQ(st["awg"]["running"], true) << st["awg"];
  EXPECT_EQ(st["awg"]["protocol"], "AmneziaWG");
  EXPECT_EQ(st["awg"]["server"], "Мой сервер (203.0.113.5)");

  // The link, its half-default routes and the host route to the server
  // through the uplink's gateway.
  ASSERT_NE(lab->IfIndex("quarnawg"), -1);
  auto routes = lab->Exec("ip -4 route").out;
  EXPECT_NE(routes.find("0.0.0.0/1 dev quarnawg"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev quarnawg"), std::string::npos) << routes;
  EXPECT_NE(routes.find(kServerIP + " via " + lab->PeerIPv4(1) + " dev hw0"), std::string::npos) << routes;

  // Traffic to the host behind the server goes through the tunnel.
  auto r = lab->Exec("ping -c 3 -i 0.2 -W 2 192.0.2.10");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(lab->Exec("ip route get 192.0.2.10").out.find("dev quarnawg"), std::string::npos);
  std::string recv = dir->str() + "/recv.py";
  std::ofstream(recv) << "import socket,hashlib\n"
                         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('192.0.2.10',5002)); s.listen(1); print('ready',flush=True)\n"
                         "c,a=s.accept(); h=hashlib.sha256(); n=0\n"
                         "while True:\n  d=c.recv(1<<16)\n  if not d: break\n  h.update(d); n+=len(d)\n"
                         "print(a[0],n,h.hexdigest(),flush=True)\n";
  auto p = base::Process::Start({.argv = {"ip", "netns", "exec", lab->Peer(), "python3", recv}, .pipeStdout = true});
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (out.find("ready") == std::string::npos) {
    auto n = (*p)->ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << out;
    out.append(buf, *n);
  }
  std::string src = dir->str() + "/payload";
  ASSERT_EQ(std::system(("head -c 20M /dev/urandom > " + src).c_str()), 0);
  std::string want(base::TrimSpace(lab->Exec("sha256sum " + src + " | cut -d' ' -f1").out));
  r = lab->Exec("python3 -c \"import socket; c=socket.create_connection(('192.0.2.10',5002)); "
                "c.sendall(open('" + src + "','rb').read()); c.close()\"");
  ASSERT_EQ(r.code, 0) << r.out;
  out.clear();
  for (;;) {
    auto n = (*p)->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)(*p)->Wait();
  EXPECT_NE(out.find("10.8.0.2 20971520 " + want), std::string::npos) << out;

  auto [code2, body2] = post("/api/xray/stop");
  EXPECT_EQ(code2, 200) << body2;
  st = state();
  EXPECT_EQ(st["awg"]["running"], false);
  EXPECT_TRUE(base::HasSuffix(st["awg"]["lastExit"].get<std::string>(), " отключено")) << st["awg"];
  EXPECT_EQ(lab->IfIndex("quarnawg"), -1);
  routes = lab->Exec("ip -4 route").out;
  EXPECT_EQ(routes.find("quarnawg"), std::string::npos) << routes;
  EXPECT_EQ(routes.find(kServerIP), std::string::npos) << routes;
}

}  // namespace
