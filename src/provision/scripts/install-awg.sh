aptq() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
: > /tmp/awg-install.log
fail() { tail -n 20 /tmp/awg-install.log >&2; exit 1; }
aptq install -y software-properties-common "linux-headers-$(uname -r)" >/dev/null 2>>/tmp/awg-install.log || fail
if ! grep -rqs amnezia /etc/apt/sources.list.d/; then
  add-apt-repository -y ppa:amnezia/ppa >>/tmp/awg-install.log 2>&1 || fail
fi
aptq update >/dev/null
aptq install -y amneziawg amneziawg-tools >>/tmp/awg-install.log 2>&1 || fail
if ! modprobe amneziawg 2>/tmp/awg-modprobe.log; then
  { echo 'модуль ядра amneziawg не загрузился:'; cat /tmp/awg-modprobe.log; } >&2
  exit 1
fi
echo "VERSION=$(awg --version 2>&1 | head -n 1)"
