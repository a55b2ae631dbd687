#!/usr/bin/env bash
# Integration test: the dev host announces the device by DNS-SD and withdraws it on SIGTERM, seen through
# avahi-browse of a daemon and system bus of the test's own, in private network, mount and PID namespaces.
#
# With QELSYSAPI, the client's "discover" must find the same service, in its table and its JSON.
#
# usage: announce.sh QELWEBHOST QELSERVICELOCATOR [QELSYSAPI]
# Exit 77 (skipped) where the namespaces cannot be made; with CI=true that is a failure instead.
set -uo pipefail

readonly kService=_qel-sysapi._tcp
readonly kPort=8080
readonly kMac=02:1A:2B:3C:4D:5E
readonly kWaitSeconds=20

fail() {
    echo "FAIL: $*"
    exit 1
}

skip() {
    if [ "${CI:-}" = true ]; then fail "cannot run here, and CI must be able to: $*"; fi
    echo "skipped: $*"
    exit 77
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

if [ "${1:-}" != --inside ]; then
    [ $# -eq 2 ] || [ $# -eq 3 ] || fail "usage: $0 QELWEBHOST QELSERVICELOCATOR [QELSYSAPI]"
    for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
    done
    # A PID namespace as well: should this script be killed outright (a CTest time-out), the kernel ends
    # every daemon it started with it, so nothing outlives the test.
    ns=(unshare --net --mount --pid --fork --kill-child --mount-proc)
    if ! why=$("${ns[@]}" true 2>&1); then skip "no private namespaces here: ${why:-unshare failed}"; fi
    exec "${ns[@]}" "$0" --inside "$@"
fi

webhost=$2
locator=$3
client=${4:-}
pids=()
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qel-announce-XXXXXX") || fail "no temporary directory"

stop_all() {
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    pids=()
}

show_logs() {
    local log
    for log in "$tmp"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; }
    done
}

on_exit() {
    local status=$?
    # A second Ctrl-C must not cut the clean-up short.
    trap - EXIT
    trap '' INT TERM
    [ "$status" -eq 0 ] || show_logs
    stop_all
    rm -rf "$tmp"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local deadline=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

alive() { kill -0 "$1" 2>/dev/null; }

# Every client below finds the namespace's bus at its standard address.
unset DBUS_SYSTEM_BUS_ADDRESS
ip link set lo up multicast on || fail "cannot bring up the namespace's loopback"
# /run/avahi-daemon may not exist on the machine, and nothing may be made there: a fresh tmpfs over all
# of /run holds both runtime directories, hiding any bus socket or daemon pid file of the machine.
mount -t tmpfs -o mode=0755 qel-announce /run || fail "cannot mount a private /run"
mkdir -p /run/dbus /run/avahi-daemon

dbus-daemon --system --nofork --nopidfile >"$tmp/dbus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S /run/dbus/system_bus_socket || fail "the system bus did not start"

# Only the namespace's loopback, and nothing of the machine's own published: the dev host's service is
# the only one there is to browse. IPv4 alone, so that it resolves to one line.
cat >"$tmp/avahi-daemon.conf" <<'EOF'
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
EOF
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$tmp/avahi-daemon.conf" >"$tmp/avahi.log" 2>&1 &
avahi=$!
pids+=("$avahi")
wait_for 10 grep -qs 'Server startup complete' "$tmp/avahi.log" || fail "avahi-daemon did not start"

"$locator" >"$tmp/locator.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qs 'listening on' "$tmp/locator.log" || fail "the service locator did not start"

export QELLOCKDIR="$tmp/locks" QELMACADDRESS=$kMac
mkdir "$QELLOCKDIR"
started=$(now_ms)
"$webhost" --listen 127.0.0.1:$kPort >"$tmp/webhost.log" 2>&1 &
host=$!
pids+=("$host")

# avahi-browse -p lines: "=;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT" for a resolved service.
browse() {
    local begun status
    begun=$(now_ms)
    avahi-browse -rpt "$kService" >"$tmp/browse.out" 2>"$tmp/browse.err"
    status=$?
    look_ms=$(($(now_ms) - begun))
    return $status
}
resolved() {
    browse && grep "^=;lo;IPv4;[^;]*;$kService;local;" "$tmp/browse.out" >"$tmp/resolved.out"
}
wait_for $kWaitSeconds resolved || fail "no $kService service in avahi-browse within ${kWaitSeconds} s"
visible=$(now_ms)
alive "$host" || fail "the dev host exited"
[ "$(wc -l <"$tmp/resolved.out")" -eq 1 ] || fail "more than one service: $(cat "$tmp/resolved.out")"

IFS=';' read -r _ _ _ name _ _ _ address port txt <"$tmp/resolved.out"
echo "announced: $name on $address:$port with $txt"
[ "$name" = "$(hostname)" ] || fail "service name '$name', expected the host name '$(hostname)'"
[ "$port" = $kPort ] || fail "port $port, expected the dev host's $kPort"
for pair in version=5.3 server=http ProdId=0x0076 "MAC=$kMac"; do
    case " $txt " in
        *" \"$pair\" "*) ;;
        *) fail "TXT record lacks $pair: $txt" ;;
    esac
done
for key in experts DevClass ProdName SerialNo OS; do
    case " $txt " in
        *" \"$key="*) ;;
        *) fail "TXT record lacks the key $key: $txt" ;;
    esac
done

if [ -n "$client" ]; then
    # The client resolves the instance itself: host target, its IPv4 address, port and TXT pairs.
    "$client" discover --timeout 3 >"$tmp/discover.out" 2>"$tmp/discover.err" || fail "discover failed: $(cat "$tmp/discover.err")"
    echo "discovered: $(tail -n 1 "$tmp/discover.out")"
    [ "$(wc -l <"$tmp/discover.out")" -eq 2 ] || fail "discover shows not one device: $(cat "$tmp/discover.out")"
    read -r -a row < <(tail -n 1 "$tmp/discover.out")
    expected=("$(hostname).local" 127.0.0.1 $kPort 0x0076)
    [ "${row[*]:0:4}" = "${expected[*]}" ] || fail "discover row '${row[*]}', expected it to start with '${expected[*]}'"
    case " ${row[*]} " in
        *" $kMac "*" 5.3 "*) ;;
        *) fail "discover row lacks the MAC $kMac or the API version 5.3: ${row[*]}" ;;
    esac
    "$client" discover --json --timeout 3 >"$tmp/discover.json" 2>"$tmp/discover.err" || fail "discover --json failed"
    for pair in "\"host\": \"$(hostname).local\"" "\"address\": \"127.0.0.1\"" "\"port\": $kPort" \
        "\"ProdId\": \"0x0076\"" "\"MAC\": \"$kMac\"" "\"version\": \"5.3\""; do
        grep -qF "$pair" "$tmp/discover.json" || fail "discover --json lacks $pair: $(cat "$tmp/discover.json")"
    done
fi

stopping=$(now_ms)
kill -TERM "$host"
host_gone() { ! alive "$host"; }
wait_for 15 host_gone || fail "the dev host did not exit within 15 s of SIGTERM"
exited=$(now_ms)
wait "$host"
status=$?
unset 'pids[-1]'  # reaped: its number may belong to another process by now
[ "$status" -eq 0 ] || fail "the dev host exited with $status after SIGTERM"

# An empty list counts only from a browse that reached the daemon.
withdrawn() {
    alive "$avahi" && browse && ! grep -q ";$kService;" "$tmp/browse.out"
}
wait_for $kWaitSeconds withdrawn || fail "the service was still listed (or the daemon gone) ${kWaitSeconds} s after the dev host exited"
gone=$(now_ms)

echo "timing: service visible $((visible - started)) ms after the dev host started"
echo "timing: dev host exited $((exited - stopping)) ms after SIGTERM; service gone $((gone - exited)) ms later"
echo "timing: each avahi-browse look takes about $look_ms ms, the resolution of both service times"
