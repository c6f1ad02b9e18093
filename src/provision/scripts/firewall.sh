if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q 'Status: active'; then
  ufw allow OpenSSH >/dev/null 2>&1 || ufw allow 22/tcp >/dev/null
#@if vless
  ufw allow @VLESS_PORT@/tcp comment 'QUARN VLESS' >/dev/null
#@end
#@if cert
  ufw allow 80/tcp comment 'QUARN cert' >/dev/null
#@end
#@if awg
  ufw allow @AWG_PORT@/udp comment 'QUARN AWG' >/dev/null
  ufw route allow in on awg0 out on @IFACE@ >/dev/null
#@end
  echo FW=ufw
else
  echo FW=none
  echo "POLICY=$(iptables -S INPUT 2>/dev/null | head -n 1)"
fi
