#!/usr/bin/env bash
# Whole-session benchmark: what a game pays for the tunnel service beyond
# the engine itself. In two network namespaces joined by a veth pair (made
# here and removed on every way out), with Debian's wireguard-go as the
# server, measures in turn
#   - the engine on its own (wgtest, at the session's MTU), and
#   - a whole `talvo-tunnel run` session started through `call` (adapter,
#     split routes, IPv6 guard, DNS block, game watch),
# against the same server peer: the round trip at a game's rate (a 100-byte
# ping every 16 ms) and single-stream TCP throughput (iperf3). Prints a
# table and the session's ratios to the engine's own. Needs root and a build
# with the tests (wgtest) and the wired service program.
#
#   bench/session-bench.sh [--build DIR] [--seconds N] [--rounds N] [--quick]
set -euo pipefail

BUILD=build
SECONDS_TCP=4
PINGS=300
ROUNDS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --seconds) SECONDS_TCP=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --quick) SECONDS_TCP=1; PINGS=30; ROUNDS=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--rounds N] [--quick]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
WGTEST=$(realpath -m "$BUILD/tests/engine-interop/wgtest")
SERVICE=$(realpath -m "$BUILD/out/resources/tunnel/talvo-tunnel")

if [ "$(id -u)" -ne 0 ]; then echo "session-bench: needs root (network namespaces, TUN)" >&2; exit 2; fi
for tool in ip iperf3 ping wg wireguard-go; do
  command -v "$tool" >/dev/null || { echo "session-bench: needs $tool" >&2; exit 2; }
done
[ -x "$WGTEST" ] || { echo "session-bench: build wgtest first ($WGTEST)" >&2; exit 2; }
[ -x "$SERVICE" ] || { echo "session-bench: build talvo-tunnel first ($SERVICE)" >&2; exit 2; }

TAG=$$
NA=sbA$TAG NB=sbB$TAG VA=sva$TAG VB=svb$TAG WGS=sbs$TAG WGC=sbc$TAG
TAIL=$(printf '%08x%024x' "$TAG" "$RANDOM$RANDOM$RANDOM")
PIPE="\\\\.\\pipe\\talvo-tunnel-$TAIL"
SOCKET="/run/talvo/talvo-tunnel-$TAIL"
TMP=$(mktemp -d /tmp/session-bench-XXXXXX)
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$NA" "$NB"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null; done
  ip netns del "$NA" 2>/dev/null
  ip netns del "$NB" 2>/dev/null
  rm -f "/var/run/wireguard/$WGS.sock" "/var/run/wireguard/$WGC.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NA"
ip netns add "$NB"
ip link add "$VA" netns "$NA" type veth peer name "$VB" netns "$NB"
ip -n "$NA" addr add 10.225.0.1/24 dev "$VA"
ip -n "$NB" addr add 10.225.0.2/24 dev "$VB"
for ns in "$NA" "$NB"; do ip -n "$ns" link set lo up; done
ip -n "$NA" link set "$VA" up
ip -n "$NB" link set "$VB" up

umask 077
wg genkey >"$TMP/c.key"; wg pubkey <"$TMP/c.key" >"$TMP/c.pub"
wg genkey >"$TMP/s.key"; wg pubkey <"$TMP/s.key" >"$TMP/s.pub"

wait_socket() {
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "session-bench: $1 never appeared" >&2; exit 1
}

# The server, one peer for both clients (they share the client's key and
# tunnel address, so the server side is the same for both).
LOG_LEVEL=error ip netns exec "$NB" wireguard-go -f "$WGS" >"$TMP/server.log" 2>&1 &
PIDS+=($!)
wait_socket "/var/run/wireguard/$WGS.sock"
ip netns exec "$NB" wg set "$WGS" private-key "$TMP/s.key" listen-port 51820 \
  peer "$(cat "$TMP/c.pub")" allowed-ips 10.230.0.2/32
ip -n "$NB" addr add 10.230.0.1/24 dev "$WGS"
ip -n "$NB" link set "$WGS" up
ip netns exec "$NB" iperf3 -s -D -B 10.230.0.1 -p 5299 -I "$TMP/iperf.pid" >/dev/null
PIDS+=("$(sleep 0.3; cat "$TMP/iperf.pid")")

cpu_ticks() { [ -r "/proc/$1/stat" ] && awk '{print $14 + $15}' "/proc/$1/stat" || echo 0; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }
ping_times() { grep -o 'time=[0-9.]*' | cut -d= -f2; }
json_sum_received() {
  awk -v key="\"$1\":" '/"sum_received"/{f=1} f && index($0, key) {gsub(/[,]/, "", $2); print $2; exit}'
}

# One measurement through whatever tunnel is up in NA: $1 label, $2 pid.
measure() {
  local label=$1 pid=$2 t0 t1
  ip netns exec "$NA" ping -n -q -c 3 -i 0.1 10.230.0.1 >/dev/null # handshake
  ip netns exec "$NA" ping -n -c "$((PINGS / ROUNDS))" -i 0.016 -s 100 10.230.0.1 | ping_times \
    >>"$TMP/$label.rtt"
  t0=$(cpu_ticks "$pid")
  ip netns exec "$NA" iperf3 -c 10.230.0.1 -p 5299 -t "$SECONDS_TCP" -J >"$TMP/tcp.json"
  t1=$(cpu_ticks "$pid")
  echo "$(json_sum_received bits_per_second <"$TMP/tcp.json") $(json_sum_received bytes <"$TMP/tcp.json") $((t1 - t0))" \
    >>"$TMP/$label.tcp"
}

engine_round() {
  ip netns exec "$NA" "$WGTEST" --mtu 1280 "$WGC" >"$TMP/wgtest.log" 2>&1 &
  local pid=$!
  wait_socket "/var/run/wireguard/$WGC.sock"
  ip netns exec "$NA" wg set "$WGC" private-key "$TMP/c.key" \
    peer "$(cat "$TMP/s.pub")" endpoint 10.225.0.2:51820 allowed-ips 10.230.0.1/32
  ip -n "$NA" addr add 10.230.0.2/24 dev "$WGC"
  ip -n "$NA" link set "$WGC" up
  measure engine "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "/var/run/wireguard/$WGC.sock"
}

session_round() {
  ip netns exec "$NA" "$SERVICE" run --pipe "$PIPE" --parent 0 --sid S-1-22-1-0 \
    --log "$TMP/tunnel.log" >"$TMP/run.out" 2>&1 &
  local pid=$!
  wait_socket "$SOCKET"
  local conf
  conf="[Interface]\\nPrivateKey = $(cat "$TMP/c.key")\\nAddress = 10.230.0.2/32\\nDNS = 10.230.0.1\\n[Peer]\\nPublicKey = $(cat "$TMP/s.pub")\\nEndpoint = 10.225.0.2:51820\\n"
  "$SERVICE" call --pipe "$PIPE" \
    "{\"cmd\":\"start\",\"conf\":\"$conf\",\"game\":{\"id\":\"bench\",\"processes\":[\"nogame-$TAG.exe\"]},\"waitForGameSec\":3600}" \
    >"$TMP/start.out"
  grep -q '"ok":true' "$TMP/start.out" || { echo "session-bench: start failed" >&2; cat "$TMP/start.out" "$TMP/tunnel.log" >&2; exit 1; }
  measure session "$pid"
  "$SERVICE" call --pipe "$PIPE" '{"cmd":"stop"}' >/dev/null
  wait "$pid" 2>/dev/null || true
}

echo "session-bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)," \
  "$ROUNDS rounds of ${SECONDS_TCP}s transfers, $PINGS pings at 16 ms per path" >&2
# The rounds take the two paths in alternating order, so that whatever the
# machine does meanwhile falls on both alike.
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    engine_round
    session_round
  else
    session_round
    engine_round
  fi
  echo "session-bench: round $round done" >&2
done

declare -A TCP CPUGB RTT RTTP90
hz=$(getconf CLK_TCK)
for l in engine session; do
  TCP[$l]=$(awk '{print $1 / 1e9}' "$TMP/$l.tcp" | median | awk '{printf "%.2f", $1}')
  CPUGB[$l]=$(awk -v hz="$hz" '{t += $3; b += $2} END {printf "%.2f", (t / hz) / (b / 1e9)}' "$TMP/$l.tcp")
  RTT[$l]=$(median <"$TMP/$l.rtt")
  RTTP90[$l]=$(sort -n "$TMP/$l.rtt" | awk '{a[NR]=$1} END {i = int(NR * 0.9); if (i < 1) i = 1; if (NR) print a[i]; else print "nan"}')
done
printf '\n%-10s %10s %12s %14s %12s\n' "path" "TCP Gb/s" "CPU s/GB" "RTT16 med ms" "RTT16 p90"
for l in engine session; do
  printf '%-10s %10s %12s %14s %12s\n' "$l" "${TCP[$l]}" "${CPUGB[$l]}" "${RTT[$l]}" "${RTTP90[$l]}"
done
echo
awk -v t="${TCP[session]}" -v te="${TCP[engine]}" -v r="${RTT[session]}" -v re="${RTT[engine]}" \
  'BEGIN { printf "session / engine: TCP x%.2f   RTT16 x%.2f   (goal: TCP >= 0.90, RTT16 <= 1.10)\n", t / te, r / re }'
