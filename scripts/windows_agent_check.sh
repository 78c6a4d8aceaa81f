#!/usr/bin/env bash
# Compiles each source of the agent package (src/tandrel, without qr) for
# Windows with MinGW-w64, syntax only, warnings as errors, and lists the files
# that do not compile yet with their first error. The compiled libraries'
# headers come from the build machine where they say the same on Windows
# (yaml-cpp, miniupnpc, natpmp, OpenSSL with Linux's opensslconf): a check of
# our code, not a build. Not run by CI yet: scripts/windows.sh builds what links.
#   bash scripts/windows_agent_check.sh [FILE...]   (files relative to src/tandrel)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OVRIN_AGENT_CHECK_DIR:-$root/build/mingw-agent-check}
inc=$out/include sys=$out/system
rm -rf "$inc" "$sys" "$out/logs" && mkdir -p "$inc" "$sys/openssl" "$out/logs"
ln -s "$root/src/base" "$inc/base"
ln -s "$root/src/tandrel" "$inc/tandrel"
for dir in boost nlohmann spdlog fmt yaml-cpp miniupnpc; do ln -s "/usr/include/$dir" "$sys/$dir"; done
ln -s /usr/include/natpmp.h "$sys/natpmp.h"
# natpmp.h on Windows wants the export macro its Windows build installs; linked
# statically it is empty.
echo '#define LIBSPEC' >"$sys/declspec.h"
for f in /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/*; do ln -sf "$f" "$sys/openssl/"; done
# Linux's configuration says long is 64 bits; on Windows it is 32 (OpenSSL's
# own Windows configurations say SIXTY_FOUR_BIT).
rm "$sys/openssl/configuration.h"
sed -e 's/^#  define SIXTY_FOUR_BIT_LONG$/#  define SIXTY_FOUR_BIT/' -e 's/^#  undef SIXTY_FOUR_BIT$/#  undef SIXTY_FOUR_BIT_LONG/' \
  /usr/include/x86_64-linux-gnu/openssl/configuration.h >"$sys/openssl/configuration.h"

cd "$root/src/tandrel"
if [ $# -gt 0 ]; then files=("$@"); else
  mapfile -t files < <(find . -name '*.cpp' ! -path './qr/*' | sed 's|^\./||' | sort)
fi
check() {
  log=$2/logs/$(echo "$1" | tr / _).log
  if x86_64-w64-mingw32-g++-posix -fsyntax-only -std=c++20 -Wall -Wextra -Wpedantic -Werror \
      -Wno-missing-field-initializers -Wno-restrict \
      -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX -DBOOST_ASIO_NO_DEPRECATED \
      -DSPDLOG_FMT_EXTERNAL -DFMT_HEADER_ONLY -I"$3" -isystem "$4" "$1" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAIL $1: $(grep -m1 -E 'error' "$log")"
  fi
}
export -f check
printf '%s\n' "${files[@]}" | xargs -P 8 -I{} bash -c 'check "$@"' _ {} "$out" "$inc" "$sys" | sort
failed=$(ls "$out/logs" | wc -l)
echo "${#files[@]} files, $failed do not compile (logs in $out/logs)"
[ "$failed" -eq 0 ]
