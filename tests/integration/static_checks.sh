# Source checks that the compiler does not make: patterns g++ 12 miscompiles, JSON read without
# bounds, number conversions that throw (or are undefined) on bad outside text, and includes that
# climb out of their folder (each library exports only its own folder; "../" would get around it).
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
if grep -rnE '^\s*#\s*include\s+"[^"]*\.\./' src; then
    echo "FAIL: include headers by their path from src/, never through ../"; status=1
else
    echo "ok: no include climbs out of its folder"
fi
exit $status
