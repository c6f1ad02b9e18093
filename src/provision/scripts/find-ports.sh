owner() { ss -Htlnp "sport = :$1" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)".*/\1/p' | head -n 1 || true; }
#@if vless
echo "OWNER=$(owner @VLESS_PORT@)"
#@end
#@if spare
SPARE=
for p in 2053 2083 2087 2096 9443; do
  if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then SPARE=$p; break; fi
done
echo "SPARE=$SPARE"
#@end
#@if owner80
echo "OWNER80=$(owner 80)"
#@end
#@if awg
UDP=
# shellcheck disable=SC2043 # a port given by the user is a list of one
for p in @UDP_CANDIDATES@; do
  if [ -z "$(ss -Huln "sport = :$p" 2>/dev/null)" ]; then UDP=$p; break; fi
done
echo "UDP=$UDP"
#@end
