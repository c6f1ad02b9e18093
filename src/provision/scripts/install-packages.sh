aptq() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
dpkg --configure -a >/dev/null 2>&1 || true
if ! aptq update >/tmp/quarn-apt-update.log 2>&1; then
  sleep 5
  if ! aptq update >/tmp/quarn-apt-update.log 2>&1; then
    echo UPDATE=warn
    echo "UPDATE_MSG=$(grep -E '^(E|W|Err):' /tmp/quarn-apt-update.log | head -n 3 | tr '\n' ' ')"
  fi
fi
if ! aptq install -y curl ca-certificates iproute2 iptables openssl gnupg >/tmp/quarn-apt.log 2>&1; then
  tail -n 20 /tmp/quarn-apt.log >&2
  exit 1
fi
echo "OK curl=$(curl --version 2>/dev/null | head -n 1 | awk '{print $2}')"
