#!/bin/bash
# Stand-in for the proxy core's installer: leaves the executable, the
# configuration folder and the unit where the real one does. The executable
# is a wrapper: `version`, `x25519`, `uuid` and `run -test` are answered by
# the real core that the fake host carries in /usr/local/lib/xray-real, so a
# configuration the real core rejects fails here too; `run -c` (the service
# that the fake systemctl manages) stays a stand-in.
echo "info: installing Xray $*"
[ -x /usr/local/lib/xray-real ] || { echo "error: the fake host has no /usr/local/lib/xray-real" >&2; exit 1; }
install -d -m 755 /usr/local/bin /usr/local/etc/xray /etc/systemd/system
cat > /usr/local/bin/xray <<'X'
#!/bin/bash
. /usr/local/lib/fakehost.sh
case "$1" in
  version|x25519|uuid) exec /usr/local/lib/xray-real "$@" ;;
  run)
    for a in "$@"; do [ "$a" = -test ] && exec /usr/local/lib/xray-real "$@"; done
    jq -e '.inbounds[0].port' "$4" >/dev/null || { echo "Failed to start: invalid config" >&2; exit 23; } ;;
esac
X
chmod 755 /usr/local/bin/xray
printf '[Service]\nUser=nobody\nExecStart=/usr/local/bin/xray run -config /usr/local/etc/xray/config.json\n' > /etc/systemd/system/xray.service
echo "info: Xray is installed."
