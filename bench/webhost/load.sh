#!/usr/bin/env bash
# Load run of the dev host with wrk on loopback: "EnumSystemExperts" through
# the plug-in, then the host's floor (the same request answered with a fixed
# document of the same length, without the plug-in), in one run against one
# server, for two devices: the default model (goal: a ratio of at least 0.9)
# and a model with 200 experts, a 67 KB document (goal: at least 0.5).
# Last, clients reconnecting for every request with exactly as many
# connections as the host allows: none may be refused or cut.
#
# usage: bench/webhost/load.sh [BUILD_DIR] (default build/default)
# environment: DURATION (10s), THREADS (2), CONNECTIONS (16)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
host=$build/platform/webhost/qelwebhost
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-16}

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$host" ] || { echo "load.sh: $host not built (cmake --build --preset default --target qelwebhost)" >&2; exit 1; }

work=$(mktemp -d /tmp/qelwebhost-bench-XXXXXX)
server=
stop_server() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  server=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# The second device: the build's shared data directory with a model of 200
# experts, names as a controller with many modules lists them.
cp -r "$build/share" "$work/share200"
{
  echo '{"experts": ['
  for i in $(seq 0 199); do
    printf '  {"programmaticName": "module%d_settings", "displayName": "Module %d Settings & Diagnostics <%d>", "version": "5.%d.%d", "productId": "{%08X-1B3D-4F57-9A0C-%012X}"}%s\n' \
      "$i" "$i" $((i % 7)) $((i % 10)) "$i" $((0x2A4C6E80 + i * 7919)) $((i * 104729)) "$([ "$i" -lt 199 ] && echo ,)"
  done
  echo '], "items": []}'
} >"$work/share200/sim/device.json"

port=
start_server() {  # SHARE_DIR
  # The access log would measure the terminal; it goes to a file.
  "$host" --listen 127.0.0.1:0 --bench-floor --share-dir "$1" --no-locator --max-connections "$connections" \
    --max-connections-per-address "$connections" >"$work/stdout" 2>"$work/stderr" &
  server=$!
  port=
  for _ in $(seq 1 200); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/stdout")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$port" ] || { echo "load.sh: the host did not start" >&2; exit 1; }
  base=http://127.0.0.1:$port
}

form='form_data=Function%3DEnumSystemExperts%26'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

rate() {  # URL -> requests per second
  wrk -t "$threads" -c "$connections" -d "$duration" -s "$work/post.lua" "$1" |
    awk '/^Requests\/sec:/ { print $2 } /Non-2xx/ { print "non-2xx answers: " $0 > "/dev/stderr"; exit 1 }'
}

measure() {  # LABEL SHARE_DIR GOAL
  start_server "$2"
  bytes=$(curl -s --max-time 10 --data-raw "$form" "$base/qelsysapi/Server" | wc -c)
  [ "$bytes" -gt 0 ] || { echo "load.sh: no answer from the plug-in" >&2; exit 1; }
  echo "$1: document $bytes bytes; wrk -t $threads -c $connections -d $duration"
  plugin=$(rate "$base/qelsysapi/Server")
  floor=$(rate "$base/bench/floor?bytes=$bytes")
  awk -v p="$plugin" -v f="$floor" -v g="$3" 'BEGIN {
    printf "  EnumSystemExperts (plug-in): %10.0f requests/s\n", p
    printf "  floor (host only):           %10.0f requests/s\n", f
    printf "  ratio: %.3f (goal %s)\n", p / f, g
  }'
}

measure "default model" "$build/share" 0.9
stop_server
measure "200 experts" "$work/share200" 0.5
at_limit=$(wrk -t "$threads" -c "$connections" -d "$duration" -s "$work/post.lua" -H 'Connection: close' \
  "$base/qelsysapi/Server")
requests=$(awk '/requests in/ { print $1 }' <<<"$at_limit")
errors=$(awk '/Socket errors/ { print }' <<<"$at_limit")
refused=$(awk '/Non-2xx/ { print $NF }' <<<"$at_limit")
echo "reconnecting at the limit: $requests requests, ${refused:-0} refused, ${errors:-no socket errors}"
