@WRITE_CONFIG@
systemctl enable awg-quick@awg0 >/dev/null 2>&1 || true
systemctl restart awg-quick@awg0
for _ in 1 2 3 4 5; do
  if systemctl is-active --quiet awg-quick@awg0; then break; fi
  sleep 1
done
if ! systemctl is-active --quiet awg-quick@awg0; then
  journalctl -u awg-quick@awg0 -n 20 --no-pager >&2 || true
  exit 1
fi
