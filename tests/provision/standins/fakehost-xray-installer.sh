#!/bin/bash
# Stand-in for the proxy core's installer: leaves the executable, the
# configuration folder and the unit where the real one does.
echo "info: installing Xray $*"
install -d -m 755 /usr/local/bin /usr/local/etc/xray /etc/systemd/system
cat > /usr/local/bin/xray <<'X'
#!/bin/bash
. /usr/local/lib/fakehost.sh
case "$1" in
  version) echo "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.22.5 linux/amd64)" ;;
  run) jq -e '.inbounds[0].port' "$4" >/dev/null || { echo "Failed to start: invalid config" >&2; exit 23; } ;;
esac
X
chmod 755 /usr/local/bin/xray
printf '[Service]\nUser=nobody\nExecStart=/usr/local/bin/xray run -config /usr/local/etc/xray/config.json\n' > /etc/systemd/system/xray.service
echo "info: Xray is installed."
