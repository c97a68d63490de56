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
# ratios of ours to wireguard-go. Needs root. Takes about two minutes.
#
#   bench/engine-bench.sh [--build DIR] [--seconds N] [--quick]
#
# --quick: one-second transfers and short ping runs (a smoke run).
set -euo pipefail

BUILD=build
SECONDS_TCP=8
PINGS=300
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --seconds) SECONDS_TCP=$2; shift 2 ;;
    --quick) SECONDS_TCP=1; PINGS=40; shift ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--quick]" >&2; exit 2 ;;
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

stop_tunnel() { # $1 pid $2 ifname
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  rm -f "/var/run/wireguard/$2.sock"
}

# Measures one path to $1 (peer address in NB); $2 label; $3.. tunnel pids.
declare -A TCP CPUGB RTT RTTP90 RTTBULK BULK
measure() {
  local dst=$1 label=$2; shift 2
  local pids=("$@")
  ping_run() { ip netns exec "$NA" ping -n -c "$1" -i 0.016 -s 100 "$dst" | ping_times; }
  ip netns exec "$NA" ping -n -q -c 3 -i 0.1 "$dst" >/dev/null # warm up (handshake)
  ip netns exec "$NB" iperf3 -s -D -B "$dst" -p 5201 -I "$TMP/iperf.pid" >/dev/null
  sleep 0.3
  local t0 t1
  t0=$(cpu_ticks "${pids[@]}")
  ip netns exec "$NA" iperf3 -c "$dst" -p 5201 -t "$SECONDS_TCP" -J >"$TMP/tcp.json"
  t1=$(cpu_ticks "${pids[@]}")
  local bps bytes
  bps=$(json_sum_received bits_per_second <"$TMP/tcp.json")
  bytes=$(json_sum_received bytes <"$TMP/tcp.json")
  TCP[$label]=$(awk -v b="$bps" 'BEGIN {printf "%.2f", b / 1e9}')
  if [ ${#pids[@]} -gt 0 ]; then
    CPUGB[$label]=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v by="$bytes" \
      'BEGIN {printf "%.2f", (t / hz) / (by / 1e9)}')
  else
    CPUGB[$label]="-"
  fi

  ping_run "$PINGS" >"$TMP/rtt"
  RTT[$label]=$(median <"$TMP/rtt")
  RTTP90[$label]=$(sort -n "$TMP/rtt" | awk '{a[NR]=$1} END {i = int(NR * 0.9); if (i < 1) i = 1; if (NR) print a[i]; else print "nan"}')

  ip netns exec "$NA" iperf3 -c "$dst" -p 5201 -t $((SECONDS_TCP + 2)) -J >"$TMP/bulk.json" &
  local bulk=$!
  sleep 1
  ping_run $((PINGS * 2 / 3)) >"$TMP/rttbulk"
  wait "$bulk"
  RTTBULK[$label]=$(median <"$TMP/rttbulk")
  BULK[$label]=$(awk -v b="$(json_sum_received bits_per_second <"$TMP/bulk.json")" 'BEGIN {printf "%.2f", b / 1e9}')
  kill "$(cat "$TMP/iperf.pid")" 2>/dev/null || true
  sleep 0.2
}

# Brings up a tunnel of $1 kind between the namespaces, runs measure, tears it down.
run_tunnel() {
  local kind=$1 label=$2 obfuscated=$3
  local ia=b${kind:0:1}a$TAG ib=b${kind:0:1}b$TAG
  [ "$obfuscated" = yes ] && ia=bxa$TAG && ib=bxb$TAG
  local pa pb
  start_tunnel "$kind" "$NA" "$ia"; pa=$LAST_PID
  start_tunnel "$kind" "$NB" "$ib"; pb=$LAST_PID
  ip netns exec "$NA" wg set "$ia" private-key "$TMP/a.key" listen-port 51820 \
    peer "$(cat "$TMP/b.pub")" endpoint 10.220.0.2:51821 allowed-ips 10.221.0.2/32
  ip netns exec "$NB" wg set "$ib" private-key "$TMP/b.key" listen-port 51821 \
    peer "$(cat "$TMP/a.pub")" endpoint 10.220.0.1:51820 allowed-ips 10.221.0.1/32
  if [ "$obfuscated" = yes ]; then
    printf 'set=1\n%s\n\n' "$OBFUSCATION" | ip netns exec "$NA" "$WGTEST" --uapi "$ia" >/dev/null
    printf 'set=1\n%s\n\n' "$OBFUSCATION" | ip netns exec "$NB" "$WGTEST" --uapi "$ib" >/dev/null
  fi
  ip -n "$NA" addr add 10.221.0.1/24 dev "$ia"; ip -n "$NA" link set "$ia" up
  ip -n "$NB" addr add 10.221.0.2/24 dev "$ib"; ip -n "$NB" link set "$ib" up
  measure 10.221.0.2 "$label" "$pa" "$pb"
  stop_tunnel "$pa" "$ia"
  stop_tunnel "$pb" "$ib"
}

echo "engine-bench: $(nproc) cores, kernel $(uname -r), ${SECONDS_TCP}s transfers, $PINGS pings at 16 ms" >&2
measure 10.220.0.2 veth
run_tunnel wggo wireguard-go no
run_tunnel ours ours no
run_tunnel ours ours-obfuscated yes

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
