# What every headless program prints for its help, version and command-line
# mistakes, and the status it ends with: each case below runs once and its
# standard output, standard error and exit status are compared byte for byte
# with command_lines.expected. Only cases that end in the parser (or right after
# it, before any network or system access) are listed. The version is written
# as @VERSION@ there, so a release does not change the file.
#
# OVRIN_WRITE_EXPECTED=1 writes the file from the programs instead of checking.
source "$OVRIN_SRC/tests/integration/lib.sh"

EXPECTED="$OVRIN_SRC/tests/integration/command_lines.expected"
VERSION=$("$BIN/ovrin" --version)

# An empty machine: no config.yaml, a data folder without credentials.
mkdir -p "$WORK/data"
printf 'data_dir: %s\n' "$WORK/data" >"$WORK/config.yaml"

# program|COLUMNS|arguments (one word each, separated by spaces; "" is the empty word)
CASES=$(cat <<'EOF'
ovrin||
ovrin||-h
ovrin||--help
ovrin||--version
ovrin||--bogus
ovrin||-x status
ovrin||--config
ovrin||--version=1
ovrin||nosuch
ovrin||DESINSTALAR
ovrin||start --help
ovrin||stop -h
ovrin||restart --help
ovrin||enable --help
ovrin||disable --help
ovrin||status --help
ovrin||logs --help
ovrin||qr --help
ovrin||unlink --help
ovrin||desinstalar --help
ovrin||start extra
ovrin||stop --bogus
ovrin||status --quick=1
ovrin||status --quick --bogus x
ovrin||logs -n
ovrin||logs -n abc
ovrin||logs --lines=1.5
ovrin||logs -nabc
ovrin||logs --follow=yes
ovrin||logs -f -n 3 --bogus
ovrin||qr
ovrin||qr a b
ovrin||qr --png
ovrin||qr -- --png x
ovrin||unlink --password
ovrin||unlink -p
ovrin||unlink --yes=1
ovrin||unlink -y -q
ovrin||setup --help
ovrin||setup --bogus
ovrin||--config x setup --help
ovrin||--help=1
ovrin||logs -h -n
ovrin||logs -n -h
ovrin||start -- x
ovrin||qr -- -h
ovrin||-
ovrin||status -
ovrin||--config x nosuch
ovrin||logs --follow=it's
ovrin||--version nosuch
ovrin||--version start --bogus
ovrin-setup||
ovrin-setup||-h
ovrin-setup||--help
ovrin-setup|40|--help
ovrin-setup|200|--help
ovrin-setup|40|--bogus
ovrin-setup||--version
ovrin-setup||--bogus
ovrin-setup||--bogus --help
ovrin-setup||--help --bogus
ovrin-setup||-x -z
ovrin-setup||-e
ovrin-setup||-e -p
ovrin-setup||--email=
ovrin-setup||--port abc
ovrin-setup||--port=abc
ovrin-setup||--port 1.5 --version
ovrin-setup||--version --port x
ovrin-setup||--yes=1
ovrin-setup||-yy
ovrin-setup||--no-relay=no
ovrin-setup||--config
ovrin-setup||-p x
ovrin-setup||--help=1
ovrin-setup||-h --port
ovrin-setup||--
ovrin-setup||-
ovrin-setup||--yes=it's
notify||-h
notify||--help
notify||--version
notify||--bogus
notify||--help --bogus
notify||--bogus --help
notify||-x -z
notify||-t
notify||--token
notify||--version=1
notify||--no-verify-ssl=yes
notify||-tabc --bogus
notify||-t -e --bogus
notify||--ws-token
notify||--backend-url
notify||--help=1
notify||-h -t
notify||--
notify||-
notify||--version=it's
notify||--bogus -t
upnp||-h
upnp||--help
upnp||--version
upnp||--bogus
upnp||-x -y
upnp||--interval
upnp||--interval abc
upnp||--interval=abc
upnp||--interval -u
upnp||--once=1
upnp||-uc
upnp||--upnp_conf
upnp||--help --bogus
upnp||--help=1
upnp||-h --interval
upnp||--
upnp||--once=it's
DDNS||-h
DDNS||--help
DDNS||--version
DDNS||
DDNS||--bogus
DDNS||-dc
DDNS||-x -y
DDNS||--DDNS=1
DDNS||--help --bogus
DDNS||--help=1
DDNS||-d=1
EOF
)

actual="$WORK/actual"
: >"$actual"
while IFS='|' read -r prog columns words; do
    read -r -a argv <<<"$words"
    rc=0
    (
        cd "$WORK"
        # The same environment for every case: no terminal, no credentials.
        env -i PATH="$PATH" HOME="$WORK" OVRIN_CONFIG="$WORK/config.yaml" ${columns:+COLUMNS=$columns} \
            "$BIN/$prog" "${argv[@]}" >"$WORK/out" 2>"$WORK/err" </dev/null
    ) || rc=$?
    {
        echo "=== $prog $words${columns:+ (COLUMNS=$columns)}"
        echo "--- status $rc"
        echo "--- stdout"
        sed "s|$VERSION|@VERSION@|g; s|$WORK|@WORK@|g" "$WORK/out"
        echo "--- stderr"
        sed "s|$VERSION|@VERSION@|g; s|$WORK|@WORK@|g" "$WORK/err"
    } >>"$actual"
done <<<"$CASES"

if [ "${OVRIN_WRITE_EXPECTED:-0}" = 1 ]; then
    cp "$actual" "$EXPECTED"
    pass "wrote $EXPECTED"
    exit 0
fi
if ! diff -u "$EXPECTED" "$actual" >"$WORK/diff"; then
    head -c 20000 "$WORK/diff" >&2
    fail "the programs' command-line texts or statuses differ from command_lines.expected"
fi
pass "help, version and usage errors of ovrin, ovrin-setup, notify, upnp and DDNS as expected"
