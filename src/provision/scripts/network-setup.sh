@WRITE_SYSCTL@
sysctl --system >/dev/null 2>&1 || true
echo "IFACE=$(ip -4 route show default 2>/dev/null | awk 'NR==1{print $5}')"
echo "FWD=$(sysctl -n net.ipv4.ip_forward 2>/dev/null)"
echo "CC=$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null)"
