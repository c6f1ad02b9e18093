# Shared part of the stand-in system commands of the fake provisioning host:
# every call is recorded, and a call can be made to fail through a file
# /var/lib/fakehost/fail/<command> whose lines are "<glob of the arguments>|<message>".
FH=/var/lib/fakehost
me=$(basename "$0")
printf '%s\n' "$me $*" >> "$FH/calls.log"
if [ -f "$FH/fail/$me" ]; then
  while IFS='|' read -r pat msg; do
    [ -n "$pat" ] || continue
    # shellcheck disable=SC2254
    case "$*" in $pat) printf '%b\n' "$msg" >&2; exit 1 ;; esac
  done < "$FH/fail/$me"
fi
# Optional delay before answering: /var/lib/fakehost/slow/<command> holds seconds.
if [ -f "$FH/slow/$me" ]; then sleep "$(cat "$FH/slow/$me")"; fi
# A file /var/lib/fakehost/drop/<command> makes the next call break the SSH
# connection it runs in (once): the nearest sshd ancestor is killed.
if [ -f "$FH/drop/$me" ]; then
  rm -f "$FH/drop/$me"
  p=$$
  while [ "$p" -gt 1 ]; do
    p=$(awk '{print $4}' "/proc/$p/stat")
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sshd ]; then kill -9 "$p"; sleep 1; exit 1; fi
  done
fi
