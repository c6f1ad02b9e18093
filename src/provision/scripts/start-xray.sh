@WRITE_CONFIG@
U=$(systemctl show -p User --value xray 2>/dev/null || true)
G=$(systemctl show -p Group --value xray 2>/dev/null || true)
D=$(systemctl show -p DynamicUser --value xray 2>/dev/null || true)
if [ "$D" = yes ]; then
  chmod 644 @CONFIG@
elif [ -n "$U" ] && [ "$U" != root ]; then
  if [ -z "$G" ]; then G=$(id -gn "$U" 2>/dev/null || echo nogroup); fi
  chown "root:$G" @CONFIG@
  chmod 640 @CONFIG@
fi
echo "xray: User=${U:-root} Group=$G DynamicUser=${D:-no}" >&2
if ! /usr/local/bin/xray run -test -c @CONFIG@ >/tmp/xray-test.log 2>&1; then
  tail -n 20 /tmp/xray-test.log >&2
  exit 1
fi
systemctl enable xray >/dev/null 2>&1 || true
systemctl restart xray
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if systemctl is-active --quiet xray && [ -n "$(ss -Htln 'sport = :@PORT@' 2>/dev/null)" ]; then break; fi
  sleep 1
done
if ! systemctl is-active --quiet xray; then
  journalctl -u xray -n 20 --no-pager >&2 || true
  exit 1
fi
