out=$(timeout 12 openssl s_client -connect @TARGET@ -servername @SNI@ -tls1_3 -alpn h2 </dev/null 2>&1 || true)
case "$out" in *TLSv1.3*) echo TLS13=yes ;; *) echo TLS13=no ;; esac
case "$out" in *"ALPN protocol: h2"*) echo H2=yes ;; *) echo H2=no ;; esac
