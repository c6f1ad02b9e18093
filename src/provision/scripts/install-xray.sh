curl -fsSL --proto '=https' --retry 3 -o /tmp/xray-install.sh @INSTALL_URL@
if ! bash /tmp/xray-install.sh @INSTALL_ARGS@ >/tmp/xray-install.log 2>&1; then
  tail -n 20 /tmp/xray-install.log >&2
  rm -f /tmp/xray-install.sh
  exit 1
fi
rm -f /tmp/xray-install.sh
echo "VERSION=$(/usr/local/bin/xray version 2>&1 | head -n 1)"
