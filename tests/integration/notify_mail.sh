# Client configurations by mail: with an smtp section, add and cert mail the
# client's file to its owner, over STARTTLS and over implicit TLS.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$WORK/smtp.key" -out "$WORK/smtp.pem" >/dev/null 2>&1
EXTRA_CONFIG="smtp:
  host: 127.0.0.1
  port: 2525
  from: vpn@ovrin.test
  use_tls: true
  ca_file: $WORK/smtp.pem" notify_setup --plain
ip netns exec "$SRV" /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:2525 --tlscert "$WORK/smtp.pem" \
    --tlskey "$WORK/smtp.key" -c aiosmtpd.handlers.Mailbox "$WORK/mail-starttls" >"$WORK/smtp1.log" 2>&1 &
track_pid $!
ip netns exec "$SRV" /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:4465 --smtpscert "$WORK/smtp.pem" \
    --smtpskey "$WORK/smtp.key" -c aiosmtpd.handlers.Mailbox "$WORK/mail-tls" >"$WORK/smtp2.log" 2>&1 &
track_pid $!

listening() { ip netns exec "$SRV" bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
wait_for 60 listening 2525 || { cat "$WORK/smtp1.log"; fail "SMTP server (STARTTLS) did not start"; }
wait_for 60 listening 4465 || { cat "$WORK/smtp2.log"; fail "SMTP server (implicit TLS) did not start"; }

mails() { find "$1" -path '*/new/*' -type f | wc -l; }
# mails_at_least DIR N — for wait_for, which re-runs it
mails_at_least() { [ "$(mails "$1")" -ge "$2" ]; }
# mail_has DIR TEXT — some stored message holds TEXT
mail_has() { grep -rqs -- "$2" "$1"; }

notify_start
devbackend_wait open 2 60 || { notify_log; fail "channels not open"; }
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "email": "ana@example.test", "user": "ana",
    "vpn_name": "home", "LANG": "en", "wait": 60}' >/dev/null
wait_for 60 mails_at_least "$WORK/mail-starttls" 1 || { notify_log; cat "$WORK/smtp1.log"; fail "no mail after add"; }
devbackend_ctl POST /control/command '{"mode": "cert", "name": "phone", "email": "ana@example.test", "wait": 60}' >/dev/null
wait_for 60 mails_at_least "$WORK/mail-starttls" 2 || { notify_log; fail "no mail after cert"; }
mail_has "$WORK/mail-starttls" 'filename="phone.conf"' || fail "no phone.conf attachment"
mail_has "$WORK/mail-starttls" 'Subject: New VPN client "phone"' || fail "add mail subject"
mail_has "$WORK/mail-starttls" 'Subject: Configuracion del cliente VPN "phone"' || fail "cert mail subject"
expect_eq "$(posts get-ovpn-file-notify/ | jq length)" 0 "uploads while mail is configured"
pass "STARTTLS: add and cert mailed with phone.conf attached"

kill "$NOTIFY_PID"; wait "$NOTIFY_PID" || true
sed -i 's/^  port: 2525$/  port: 4465\n  use_ssl: true/' "$CONF"
notify_start
devbackend_wait open 2 60 || { notify_log; fail "channels not open again"; }
devbackend_ctl POST /control/command '{"mode": "cert", "name": "phone", "email": "ana@example.test", "wait": 60}' >/dev/null
wait_for 60 mails_at_least "$WORK/mail-tls" 1 || { notify_log; cat "$WORK/smtp2.log"; fail "no mail over implicit TLS"; }
mail_has "$WORK/mail-tls" 'filename="phone.conf"' || fail "no attachment over implicit TLS"
pass "implicit TLS: cert mailed with phone.conf attached"
