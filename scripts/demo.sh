#!/usr/bin/env bash
# The main job: sets up, builds and runs the agent against the development backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
printf '[agent]\ndata_dir = %s\n' "$data" > "$data/config.ini"
echo "Running ovrin-server --agent with an empty data folder ($data):"
set +e
"$root/build/bin/ovrin-server" --agent
echo "exit status: $?"
