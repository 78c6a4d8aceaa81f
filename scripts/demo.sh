#!/usr/bin/env bash
# The main job: sets up, builds and runs the agent against the development backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program reads config.ini beside its executable: run a copy with its own.
cp "$root/build/bin/ovrin-server" "$work/ovrin-server"
data=$work/data
printf '[agent]\ndata_dir = %s\n' "$data" > "$work/config.ini"
echo "Running ovrin-server --agent with an empty data folder ($data):"
set +e
"$work/ovrin-server" --agent
echo "exit status: $?"
