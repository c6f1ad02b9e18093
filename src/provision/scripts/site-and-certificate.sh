aptq() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
if ! aptq install -y nginx certbot >/tmp/quarn-web.log 2>&1; then tail -n 20 /tmp/quarn-web.log >&2; exit 1; fi
install -d -m 755 @WEB_ROOT@/.well-known/acme-challenge
@WRITE_INDEX@
rm -f /etc/nginx/sites-enabled/default
@WRITE_SITE_HTTP@
ln -sf @SITE@ /etc/nginx/sites-enabled/rizuriri.conf
if ! nginx -t >/tmp/quarn-nginx.log 2>&1; then cat /tmp/quarn-nginx.log >&2; exit 1; fi
systemctl enable nginx >/dev/null 2>&1 || true
systemctl restart nginx
if [ ! -s /etc/letsencrypt/live/@DOMAIN@/fullchain.pem ]; then
  if ! certbot certonly --webroot -w @WEB_ROOT@ -d @DOMAIN@ --cert-name @DOMAIN@ --non-interactive --agree-tos @ACCOUNT@ >/tmp/quarn-certbot.log 2>&1; then
    tail -n 25 /tmp/quarn-certbot.log >&2
    exit 1
  fi
  echo CERT=new
else
  echo CERT=existing
fi
@WRITE_SITE_TLS@
@WRITE_RENEW_HOOK@
if ! nginx -t >/tmp/quarn-nginx.log 2>&1; then cat /tmp/quarn-nginx.log >&2; exit 1; fi
systemctl reload nginx
echo "UNTIL=$(openssl x509 -enddate -noout -in /etc/letsencrypt/live/@DOMAIN@/fullchain.pem | cut -d= -f2-)"
T=$(systemctl is-enabled certbot.timer 2>/dev/null || true)
echo "TIMER=${T:-none}"
