doh() { curl -4 -fsS --max-time 6 "$@" 2>/dev/null | grep -o '"data" *: *"[0-9.]*"' | grep -o '[0-9.]*"$' | tr -d '"' || true; }
RES=$( { doh -H 'accept: application/dns-json' 'https://cloudflare-dns.com/dns-query?name=@DOMAIN@&type=A'; doh 'https://dns.google/resolve?name=@DOMAIN@&type=A'; } | grep -E '^[0-9.]+$' | sort -u | tr '\n' ' ' || true)
SRC=public
if [ -z "$(echo $RES)" ]; then
  RES=$(getent ahostsv4 '@DOMAIN@' 2>/dev/null | awk '{print $1}' | grep -v '^127\.' | sort -u | tr '\n' ' ' || true)
  SRC=local
fi
echo "RES=$RES"
echo "SRC=$SRC"
echo "PUB=$(curl -4 -fsS --max-time 8 'https://api.ipify.org' 2>/dev/null || true)"
echo "LOCAL=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | tr '\n' ' ')"
