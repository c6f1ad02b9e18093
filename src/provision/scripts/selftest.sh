# shellcheck disable=SC2046 # unquoted on purpose: each answer becomes one line of single-spaced words
set +e +o pipefail
#@if vless
echo XRAY=$(systemctl is-active xray)
echo XRAY_LISTEN=$(ss -Htln 'sport = :@VLESS_PORT@' | wc -l)
#@end
#@if nginx
echo NGINX=$(systemctl is-active nginx)
#@end
#@if awg
echo AWG=$(systemctl is-active awg-quick@awg0)
echo AWG_PORT=$(awg show awg0 listen-port 2>/dev/null)
echo AWG_PEERS=$(awg show awg0 peers 2>/dev/null | wc -l)
#@end
