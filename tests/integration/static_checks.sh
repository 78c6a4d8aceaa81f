# Source checks that the compiler does not make: patterns g++ 12 miscompiles, JSON read without bounds.
set -euo pipefail
cd "$OVRIN_SRC"
status=0
for dir in src tests bench fuzz; do
    [ -d "$dir" ] && { /usr/bin/python3 tools/checks/coawait_lambdas.py "$dir" || status=1; }
done
/usr/bin/python3 tools/checks/json_parse.py src || status=1
[ $status = 0 ] && echo "ok: no capturing lambda inside a co_await expression, no JSON parsed around the bounded reader"
exit $status
