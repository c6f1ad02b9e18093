timedatectl set-ntp true >/dev/null 2>&1 || true
systemctl restart systemd-timesyncd >/dev/null 2>&1 || true
sleep 8
echo "NOW=$(date +%s)"
