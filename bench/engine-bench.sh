#!/usr/bin/env bash
# Tunnel engine benchmark: in two network namespaces joined by a veth pair
# (made here and removed on every way out), measures side by side
#   - the bare veth pair,
#   - two wireguard-go peers,
#   - two peers of our engine (wgtest), plain and with all sixteen
#     obfuscation keys set:
# single-stream TCP throughput (iperf3), round trip at a game's rate (a
# 100-byte ping every 16 ms), round trip during a bulk transfer in the same
# tunnel, and the CPU time of the tunnel processes. Prints a table and the
# ratios of ours to wireguard-go. Needs root. Takes about three minutes.
#
#   bench/engine-bench.sh [--build DIR] [--seconds N] [--rounds N] [--quick]
#
# The figures are medians over the rounds (CPU per GB: totals).
# --quick: one round of one-second transfers and short ping runs (a smoke run).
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

if [ "$(id -u)" -ne 0 ]; then echo "engine-bench: needs root (network namespaces, TUN)" >&2; exit 2; fi
for tool in ip iperf3 ping wg wireguard-go; do
  command -v "$tool" >/dev/null || { echo "engine-bench: needs $tool" >&2; exit 2; }
done
[ -x "$WGTEST" ] || { echo "engine-bench: build wgtest first ($WGTEST)" >&2; exit 2; }

TAG=$$
NA=bnA$TAG NB=bnB$TAG VA=bva$TAG VB=bvb$TAG
TMP=$(mktemp -d /tmp/engine-bench-XXXXXX)
PIDS=()
IFACES=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  # Whatever else still runs in our namespaces (an iperf3 server after a failure).
  for ns in "$NA" "$NB"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
  done
  ip netns del "$NA" 2>/dev/null
  ip netns del "$NB" 2>/dev/null
  for i in "${IFACES[@]}"; do rm -f "/var/run/wireguard/$i.sock"; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NA"
ip netns add "$NB"
ip link add "$VA" netns "$NA" type veth peer name "$VB" netns "$NB"
ip -n "$NA" addr add 10.220.0.1/24 dev "$VA"
ip -n "$NB" addr add 10.220.0.2/24 dev "$VB"
for ns in "$NA" "$NB"; do ip -n "$ns" link set lo up; done
ip -n "$NA" link set "$VA" up
ip -n "$NB" link set "$VB" up

umask 077
wg genkey >"$TMP/a.key"; wg pubkey <"$TMP/a.key" >"$TMP/a.pub"
wg genkey >"$TMP/b.key"; wg pubkey <"$TMP/b.key" >"$TMP/b.pub"
chmod 600 "$TMP"/*.key

OBFUSCATION='jc=4
jmin=40
jmax=70
s1=23
s2=41
s3=17
s4=9
h1=100000-100999
h2=200000-200999
h3=300000-300999
h4=400000-499999
i1=<b 0xc0ffee><r 16>
i2=<b 0x0102><rd 8><rc 8><t>
i3=<b 0xaa>
i4=<r 30>
i5=<b 0x55><t>'

cpu_ticks() { # utime + stime of the given pids
  local sum=0 p
  for p in "$@"; do
    if [ -r "/proc/$p/stat" ]; then
      sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    fi
  done
  echo "$sum"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }
ping_times() { grep -o 'time=[0-9.]*' | cut -d= -f2; }

json_sum_received() { # field of "sum_received" in iperf3 -J output
  awk -v key="\"$1\":" '/"sum_received"/{f=1} f && index($0, key) {gsub(/[,]/, "", $2); print $2; exit}'
}

# Starts one side of a tunnel: $1 kind (wggo|ours), $2 ns, $3 ifname.
start_tunnel() {
  local kind=$1 ns=$2 ifname=$3
  IFACES+=("$ifname")
  if [ "$kind" = wggo ]; then
    LOG_LEVEL=error ip netns exec "$ns" wireguard-go -f "$ifname" >"$TMP/$ifname.log" 2>&1 &
  else
    ip netns exec "$ns" "$WGTEST" "$ifname" >"$TMP/$ifname.log" 2>&1 &
  fi
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.05; done
  [ -S "/var/run/wireguard/$ifname.sock" ] || { echo "engine-bench: $kind did not start" >&2; cat "$TMP/$ifname.log" >&2; exit 1; }
}

# One round on one path: $1 peer address (in NB), $2 label, $3.. tunnel pids.
# Figures go to $TMP/<label>.* and are summed up over the rounds at the end.
measure_round() {
  local dst=$1 label=$2; shift 2
  local pids=("$@")
  ping_run() { ip netns exec "$NA" ping -n -c "$1" -i 0.016 -s 100 "$dst" | ping_times; }
  local port=$((5201 + ${#label}))
  ip netns exec "$NB" iperf3 -s -D -B "$dst" -p "$port" -I "$TMP/iperf.pid" >/dev/null
  sleep 0.3
  local t0 t1
  t0=$(cpu_ticks "${pids[@]}")
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t "$SECONDS_TCP" -J >"$TMP/tcp.json"
  t1=$(cpu_ticks "${pids[@]}")
  echo "$(json_sum_received bits_per_second <"$TMP/tcp.json") $(json_sum_received bytes <"$TMP/tcp.json") $((t1 - t0))" \
    >>"$TMP/$label.tcp"
  ping_run $((PINGS / ROUNDS)) >>"$TMP/$label.rtt"
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t $((SECONDS_TCP + 2)) -J >"$TMP/bulk.json" &
  local bulk=$!
  sleep 1
  ping_run $((PINGS * 2 / 3 / ROUNDS)) >>"$TMP/$label.rttbulk"
  wait "$bulk"
  json_sum_received bits_per_second <"$TMP/bulk.json" >>"$TMP/$label.bulk"
  kill "$(cat "$TMP/iperf.pid")" 2>/dev/null || true
  sleep 0.2
}

# Brings up a tunnel of $1 kind between the namespaces on subnet 10.$2.0.0/24
# and UDP ports $3/$3+1; sets TUN_PIDS.
start_pair() {
  local kind=$1 net=$2 port=$3 obfuscated=$4 ia=$5 ib=$6
  local pa pb
  start_tunnel "$kind" "$NA" "$ia"; pa=$LAST_PID
  start_tunnel "$kind" "$NB" "$ib"; pb=$LAST_PID
  ip netns exec "$NA" wg set "$ia" private-key "$TMP/a.key" listen-port "$port" \
    peer "$(cat "$TMP/b.pub")" endpoint "10.220.0.2:$((port + 1))" allowed-ips "10.$net.0.2/32"
  ip netns exec "$NB" wg set "$ib" private-key "$TMP/b.key" listen-port "$((port + 1))" \
    peer "$(cat "$TMP/a.pub")" endpoint "10.220.0.1:$port" allowed-ips "10.$net.0.1/32"
  if [ "$obfuscated" = yes ]; then
    printf 'set=1\n%s\n\n' "$OBFUSCATION" | ip netns exec "$NA" "$WGTEST" --uapi "$ia" >/dev/null
    printf 'set=1\n%s\n\n' "$OBFUSCATION" | ip netns exec "$NB" "$WGTEST" --uapi "$ib" >/dev/null
  fi
  ip -n "$NA" addr add "10.$net.0.1/24" dev "$ia"; ip -n "$NA" link set "$ia" up
  ip -n "$NB" addr add "10.$net.0.2/24" dev "$ib"; ip -n "$NB" link set "$ib" up
  ip netns exec "$NA" ping -n -q -c 3 -i 0.1 "10.$net.0.2" >/dev/null # handshake
  TUN_PIDS="$pa $pb"
}

echo "engine-bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)," \
  "$ROUNDS rounds of ${SECONDS_TCP}s transfers, $PINGS pings at 16 ms per path" >&2
# All tunnels stay up side by side (idle ones cost nothing) and the rounds
# take the paths in turn, so that a change of load on the machine falls on
# every path alike.
start_pair wggo 221 51820 no "bga$TAG" "bgb$TAG"; PIDS_WGGO=$TUN_PIDS
start_pair ours 222 51830 no "boa$TAG" "bob$TAG"; PIDS_OURS=$TUN_PIDS
start_pair ours 223 51840 yes "bxa$TAG" "bxb$TAG"; PIDS_OBF=$TUN_PIDS
for round in $(seq "$ROUNDS"); do
  measure_round 10.220.0.2 veth
  # shellcheck disable=SC2086
  measure_round 10.221.0.2 wireguard-go $PIDS_WGGO
  # shellcheck disable=SC2086
  measure_round 10.222.0.2 ours $PIDS_OURS
  # shellcheck disable=SC2086
  measure_round 10.223.0.2 ours-obfuscated $PIDS_OBF
  echo "engine-bench: round $round done" >&2
done

declare -A TCP CPUGB RTT RTTP90 RTTBULK BULK
hz=$(getconf CLK_TCK)
for l in veth wireguard-go ours ours-obfuscated; do
  TCP[$l]=$(awk '{print $1 / 1e9}' "$TMP/$l.tcp" | median | awk '{printf "%.2f", $1}')
  if [ "$l" = veth ]; then
    CPUGB[$l]="-"
  else
    CPUGB[$l]=$(awk -v hz="$hz" '{t += $3; b += $2} END {printf "%.2f", (t / hz) / (b / 1e9)}' "$TMP/$l.tcp")
  fi
  RTT[$l]=$(median <"$TMP/$l.rtt")
  RTTP90[$l]=$(sort -n "$TMP/$l.rtt" | awk '{a[NR]=$1} END {i = int(NR * 0.9); if (i < 1) i = 1; if (NR) print a[i]; else print "nan"}')
  RTTBULK[$l]=$(median <"$TMP/$l.rttbulk")
  BULK[$l]=$(awk '{print $1 / 1e9}' "$TMP/$l.bulk" | median | awk '{printf "%.2f", $1}')
done
printf '\n%-18s %10s %12s %14s %12s %15s %12s\n' "path" "TCP Gb/s" "CPU s/GB" "RTT16 med ms" "RTT16 p90" "RTT bulk med" "bulk Gb/s"
for l in veth wireguard-go ours ours-obfuscated; do
  printf '%-18s %10s %12s %14s %12s %15s %12s\n' "$l" "${TCP[$l]}" "${CPUGB[$l]}" "${RTT[$l]}" "${RTTP90[$l]}" "${RTTBULK[$l]}" "${BULK[$l]}"
done
echo
echo "ratios to wireguard-go (goal: TCP >= 4, RTT16 <= 0.33 and < 0.5 ms, RTT bulk <= 0.5, CPU/GB < 1):"
for l in ours ours-obfuscated; do
  awk -v l="$l" -v t="${TCP[$l]}" -v tg="${TCP[wireguard-go]}" -v r="${RTT[$l]}" -v rg="${RTT[wireguard-go]}" \
    -v b="${RTTBULK[$l]}" -v bg="${RTTBULK[wireguard-go]}" -v c="${CPUGB[$l]}" -v cg="${CPUGB[wireguard-go]}" \
    'function q(a, b) { return b + 0 > 0 ? sprintf("%.2f", a / b) : "n/a" }
     BEGIN { printf "%-18s TCP x%s   RTT16 x%s   RTT bulk x%s   CPU/GB x%s\n", l, q(t, tg), q(r, rg), q(b, bg), q(c, cg) }'
done
