# Source checks that the compiler does not make: patterns g++ 12 miscompiles, JSON read without
# bounds, and number conversions that throw (or are undefined) on bad outside text.
set -euo pipefail
cd "$OVRIN_SRC"
status=0
for dir in src tests bench fuzz; do
    [ -d "$dir" ] && { /usr/bin/python3 tools/checks/coawait_lambdas.py "$dir" || status=1; }
done
/usr/bin/python3 tools/checks/json_parse.py src || status=1
[ $status = 0 ] && echo "ok: no capturing lambda inside a co_await expression, no JSON parsed around the bounded reader"
if /usr/bin/python3 tools/checks/throwing_numbers.py src; then
    echo "ok: no std::stoi/std::stod-style conversion in the program"
else
    echo "FAIL: read numbers with base::whole_number / base::decimal_number"; status=1
fi
exit $status
