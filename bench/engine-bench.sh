#!/usr/bin/env bash
# Tunnel engine benchmark: in two network namespaces joined by a veth pair
# (made here and removed on every way out), measures side by side
#   - the bare veth pair,
#   - two wireguard-go peers,
#   - two peers of our engine (wgtest), plain and with all sixteen
#     obfuscation keys set:
# single-stream and four-stream TCP throughput (iperf3), round trip at a
# game's rate (a 100-byte ping every 16 ms) with the processor time the
# tunnel processes of both ends spend on it, round trip during a bulk
# transfer in the same tunnel, and the CPU time per gigabyte. Each figure
# is taken twice: on the machine as it is ("quiet"), and with every core
# kept busy by a loop at normal priority, as a running game does ("busy";
# TCP only single-stream there). Prints a table per phase and the ratios of
# ours to wireguard-go. Needs root. Takes about six minutes.
#
#   bench/engine-bench.sh [--build DIR] [--seconds N] [--rounds N] [--quick]
#                         [--no-busy] [--poll-us N] [--contended-poll-us N] [--nice N]
#                         [--before WGTEST]
#
# The figures are medians over the rounds (CPU per GB and per game-rate
# ping run: totals). --quick: one round of one-second transfers and short
# ping runs (a smoke run). --poll-us, --contended-poll-us, --nice: passed to
# our engine (wgtest).
# --before: another build of wgtest (an earlier version of the engine),
# measured as one more path, "before", so that a change is compared with
# what it replaces in the same run.
# --patterns: also game-shaped traffic on every path (gametraffic, built
# with wgtest): bursts of 32 and of 64 datagrams of 200 bytes back to back
# (20 bursts, 50 ms apart), 20 single datagrams of 8,000, 16,000 and 60,000
# bytes (IP fragments them), 64 ticks a second of 4 datagrams of 300 bytes
# for 4 s, and those ticks during a TCP upload through the same tunnel
# (with the upload's throughput, and the upload alone); delivered/sent and
# the one-way delay (p50, p99, max in ms; medians over the rounds, max the
# largest, delivered summed). --patterns-only: those alone.
# Each table ends with the engine's count of dropped packets by reason.
set -euo pipefail

BUILD=build
SECONDS_TCP=4
PINGS=300
ROUNDS=3
BUSY=yes
WGTEST_ARGS=()
BEFORE=
PATTERNS=no
CLASSIC=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --seconds) SECONDS_TCP=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --quick) SECONDS_TCP=1; PINGS=30; ROUNDS=1; shift ;;
    --no-busy) BUSY=no; shift ;;
    --poll-us) WGTEST_ARGS+=(--poll-us "$2"); shift 2 ;;
    --nice) WGTEST_ARGS+=(--nice "$2"); shift 2 ;;
    --contended-poll-us) WGTEST_ARGS+=(--contended-poll-us "$2"); shift 2 ;;
    --before) BEFORE=$(realpath "$2"); shift 2 ;;
    --patterns) PATTERNS=yes; shift ;;
    --patterns-only) PATTERNS=yes; CLASSIC=no; shift ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--rounds N] [--quick] [--no-busy] [--poll-us N] [--contended-poll-us N] [--nice N] [--before WGTEST] [--patterns | --patterns-only]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
WGTEST=$(realpath -m "$BUILD/tests/engine-interop/wgtest")
GAMETRAFFIC=$(realpath -m "$BUILD/tests/engine-interop/gametraffic")

if [ "$(id -u)" -ne 0 ]; then echo "engine-bench: needs root (network namespaces, TUN)" >&2; exit 2; fi
for tool in ip iperf3 ping wg wireguard-go; do
  command -v "$tool" >/dev/null || { echo "engine-bench: needs $tool" >&2; exit 2; }
done
[ -x "$WGTEST" ] || { echo "engine-bench: build wgtest first ($WGTEST)" >&2; exit 2; }
[ "$PATTERNS" = no ] || [ -x "$GAMETRAFFIC" ] || { echo "engine-bench: build gametraffic first ($GAMETRAFFIC)" >&2; exit 2; }

TAG=$$
NA=bnA$TAG NB=bnB$TAG VA=bva$TAG VB=bvb$TAG
TMP=$(mktemp -d /tmp/engine-bench-XXXXXX)
PIDS=()
IFACES=()
declare -A IFPID
BUSY_PIDS=()

stop_busy() {
  for p in "${BUSY_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${BUSY_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  BUSY_PIDS=()
}

cleanup() {
  set +e
  stop_busy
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

cpu_ns() { # processor time of every thread of the given pids, in ns
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s += $1} END {printf "%.0f\n", s}'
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
  elif [ "$kind" = before ]; then
    ip netns exec "$ns" "$BEFORE" "$ifname" >"$TMP/$ifname.log" 2>&1 &
  else
    ip netns exec "$ns" "$WGTEST" "${WGTEST_ARGS[@]}" "$ifname" >"$TMP/$ifname.log" 2>&1 &
  fi
  LAST_PID=$!
  PIDS+=("$LAST_PID")
  IFPID[$ifname]=$LAST_PID
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.05; done
  [ -S "/var/run/wireguard/$ifname.sock" ] || { echo "engine-bench: $kind did not start" >&2; cat "$TMP/$ifname.log" >&2; exit 1; }
}

# Starts an iperf3 server in NB on $1:$2 and waits until it listens; sets
# IPERF_PID (ip netns exec runs the server in its own process).
start_iperf_server() {
  ip netns exec "$NB" iperf3 -s -B "$1" -p "$2" >/dev/null 2>&1 &
  IPERF_PID=$!
  for _ in $(seq 100); do
    ip netns exec "$NB" ss -ltn "sport = :$2" | grep -q LISTEN && return 0
    sleep 0.02
  done
  echo "engine-bench: iperf3 server did not start" >&2
  exit 1
}

# One round on one path: $1 peer address (in NB), $2 label, $3.. tunnel pids.
# Figures go to $TMP/<phase>-<label>.* and are summed up at the end.
measure_round() {
  local dst=$1 label=$2; shift 2
  local pids=("$@")
  local out="$TMP/$PHASE-$label"
  ping_run() { ip netns exec "$NA" ping -n -c "$1" -i 0.016 -s 100 "$dst" | ping_times; }
  local port=$((5201 + ${#label}))
  start_iperf_server "$dst" "$port"
  local t0 t1 w0 w1
  t0=$(cpu_ns "${pids[@]}")
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t "$SECONDS_TCP" -J >"$TMP/tcp.json"
  t1=$(cpu_ns "${pids[@]}")
  echo "$(json_sum_received bits_per_second <"$TMP/tcp.json") $(json_sum_received bytes <"$TMP/tcp.json") $((t1 - t0))" \
    >>"$out.tcp"
  if [ "$PHASE" = quiet ]; then
    ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t "$SECONDS_TCP" -P 4 -J >"$TMP/tcp4.json"
    json_sum_received bits_per_second <"$TMP/tcp4.json" >>"$out.tcp4"
  fi
  # The processor time of both tunnel ends while they carry game traffic.
  local n=$((PINGS / ROUNDS)) w0 w1
  t0=$(cpu_ns "${pids[@]}"); w0=$(date +%s%N)
  ping_run "$n" >>"$out.rtt"
  t1=$(cpu_ns "${pids[@]}"); w1=$(date +%s%N)
  echo "$((t1 - t0)) $((w1 - w0))" >>"$out.gamecpu"
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t $((SECONDS_TCP + 2)) -J >"$TMP/bulk.json" &
  local bulk=$!
  sleep 1
  ping_run $((PINGS * 2 / 3 / ROUNDS)) >>"$out.rttbulk"
  wait "$bulk"
  json_sum_received bits_per_second <"$TMP/bulk.json" >>"$out.bulk"
  kill "$IPERF_PID" 2>/dev/null || true
  wait "$IPERF_PID" 2>/dev/null || true
}

# One pattern of game traffic to $1 (in NB): $2 name, then COUNT SIZE
# REPEATS GAP_US for gametraffic. The receiver's line goes to
# $TMP/<phase>-<label>.g-<name>.
game_pattern() {
  local dst=$1 name=$2 count=$3 size=$4 repeats=$5 gap=$6
  local expected=$((count * repeats)) secs=$(((repeats * gap) / 1000000 + 3))
  ip netns exec "$NB" "$GAMETRAFFIC" recv "$dst" 9100 "$expected" "$secs" >"$TMP/recv.out" 2>&1 &
  local recv=$!
  for _ in $(seq 100); do grep -q ready "$TMP/recv.out" 2>/dev/null && break; sleep 0.02; done
  ip netns exec "$NA" "$GAMETRAFFIC" send "$dst" 9100 "$count" "$size" "$repeats" "$gap"
  wait "$recv" || true
  grep delivered "$TMP/recv.out" >>"$TMP/$PHASE-$GLABEL.g-$name" || echo "delivered 0/$expected p50 - p99 - max -" >>"$TMP/$PHASE-$GLABEL.g-$name"
}

GAME_PATTERNS=(burst32 burst64 dgram8000 dgram16000 dgram60000 ticks ticks+upload)

# The game patterns on one path: $1 peer address (in NB), $2 label.
game_round() {
  local dst=$1
  GLABEL=$2
  game_pattern "$dst" burst32 32 200 20 50000
  game_pattern "$dst" burst64 64 200 20 50000
  game_pattern "$dst" dgram8000 1 8000 20 50000
  game_pattern "$dst" dgram16000 1 16000 20 50000
  game_pattern "$dst" dgram60000 1 60000 20 50000
  game_pattern "$dst" ticks 4 300 256 15625
  local port=$((5301 + ${#GLABEL}))
  start_iperf_server "$dst" "$port"
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t "$SECONDS_TCP" -J >"$TMP/up.json"
  json_sum_received bits_per_second <"$TMP/up.json" >>"$TMP/$PHASE-$GLABEL.upalone"
  ip netns exec "$NA" iperf3 -c "$dst" -p "$port" -t $((SECONDS_TCP + 2)) -J >"$TMP/upticks.json" &
  local up=$!
  sleep 1
  game_pattern "$dst" ticks+upload 4 300 256 15625
  wait "$up"
  json_sum_received bits_per_second <"$TMP/upticks.json" >>"$TMP/$PHASE-$GLABEL.upticks"
  kill "$IPERF_PID" 2>/dev/null || true
  wait "$IPERF_PID" 2>/dev/null || true
}

report_game() {
  local phase=$1 l name
  printf '\n[%s, game patterns]\n%-14s %-16s %13s %8s %8s %8s\n' "$phase" "pattern" "path" "delivered" "p50 ms" "p99 ms" "max ms"
  for name in "${GAME_PATTERNS[@]}"; do
    for l in "${PATHS[@]}"; do
      local f="$TMP/$phase-$l.g-$name"
      [ -f "$f" ] || continue
      awk -v name="$name" -v l="$l" '
        function med(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                         return n == 0 ? "-" : (n % 2 ? a[(n + 1) / 2] : sprintf("%.3f", (a[n / 2] + a[n / 2 + 1]) / 2)) }
        { split($2, d, "/"); got += d[1]; sent += d[2]
          if ($4 != "-") { p50[++n] = $4; p99[n] = $6; if ($8 + 0 > mx) mx = $8 + 0 } }
        END { printf "%-14s %-16s %13s %8s %8s %8s\n", name, l, got "/" sent, med(p50, n), med(p99, n), n ? sprintf("%.3f", mx) : "-" }' "$f"
    done
  done
  printf '%-14s %-16s %13s %13s %8s\n' "upload" "path" "alone Gb/s" "w/ ticks Gb/s" "ratio"
  for l in "${PATHS[@]}"; do
    [ -f "$TMP/$phase-$l.upalone" ] || continue
    local a t
    a=$(awk '{print $1 / 1e9}' "$TMP/$phase-$l.upalone" | median)
    t=$(awk '{print $1 / 1e9}' "$TMP/$phase-$l.upticks" | median)
    awk -v l="$l" -v a="$a" -v t="$t" 'BEGIN { printf "%-14s %-16s %13.2f %13.2f %8s\n", "", l, a, t, (a > 0 ? sprintf("%.2f", t / a) : "n/a") }'
  done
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
PATHS=(veth wireguard-go ours ours-obfuscated)
if [ -n "$BEFORE" ]; then
  start_pair before 224 51850 no "bpa$TAG" "bpb$TAG"; PIDS_BEFORE=$TUN_PIDS
  PATHS+=(before)
fi
run_phase() {
  PHASE=$1
  for round in $(seq "$ROUNDS"); do
    if [ "$CLASSIC" = yes ]; then
      measure_round 10.220.0.2 veth
      # shellcheck disable=SC2086
      measure_round 10.221.0.2 wireguard-go $PIDS_WGGO
      # shellcheck disable=SC2086
      measure_round 10.222.0.2 ours $PIDS_OURS
      # shellcheck disable=SC2086
      measure_round 10.223.0.2 ours-obfuscated $PIDS_OBF
      # shellcheck disable=SC2086
      [ -z "$BEFORE" ] || measure_round 10.224.0.2 before $PIDS_BEFORE
    fi
    if [ "$PATTERNS" = yes ]; then
      game_round 10.220.0.2 veth
      game_round 10.221.0.2 wireguard-go
      game_round 10.222.0.2 ours
      game_round 10.223.0.2 ours-obfuscated
      [ -z "$BEFORE" ] || game_round 10.224.0.2 before
    fi
    echo "engine-bench: $PHASE round $round done" >&2
  done
}

# Full-machine spells of our engine so far, both ends of the plain path
# summed (the obfuscated path shares the same code).
spells() {
  local i n total=0
  for i in "boa$TAG" "bob$TAG"; do
    kill -USR1 "${IFPID[$i]}" 2>/dev/null || continue
    sleep 0.2
    n=$(grep 'wgtest: full-machine spells' "$TMP/$i.log" | tail -n 1 | awk '{print $NF}')
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

report_phase() {
  local phase=$1 l
  declare -A TCP TCP4 CPUGB RTT RTTP90 RTTBULK BULK GAMECPU
  for l in "${PATHS[@]}"; do
    local f="$TMP/$phase-$l"
    TCP[$l]=$(awk '{print $1 / 1e9}' "$f.tcp" | median | awk '{printf "%.2f", $1}')
    if [ -f "$f.tcp4" ]; then
      TCP4[$l]=$(awk '{print $1 / 1e9}' "$f.tcp4" | median | awk '{printf "%.2f", $1}')
    else
      TCP4[$l]="-"
    fi
    if [ "$l" = veth ]; then
      CPUGB[$l]="-"; GAMECPU[$l]="-"
    else
      CPUGB[$l]=$(awk '{t += $3; b += $2} END {printf "%.2f", (t / 1e9) / (b / 1e9)}' "$f.tcp")
      GAMECPU[$l]=$(awk '{t += $1; w += $2} END {printf "%.1f", 100 * t / w}' "$f.gamecpu")
    fi
    RTT[$l]=$(median <"$f.rtt")
    RTTP90[$l]=$(sort -n "$f.rtt" | awk '{a[NR]=$1} END {i = int(NR * 0.9); if (i < 1) i = 1; if (NR) print a[i]; else print "nan"}')
    RTTBULK[$l]=$(median <"$f.rttbulk")
    BULK[$l]=$(awk '{print $1 / 1e9}' "$f.bulk" | median | awk '{printf "%.2f", $1}')
  done
  printf '\n[%s]\n%-18s %9s %9s %9s %13s %10s %11s %13s %10s\n' "$phase" "path" "TCP Gb/s" "TCPx4" "CPU s/GB" \
    "RTT16 med ms" "RTT16 p90" "game CPU %" "RTT bulk med" "bulk Gb/s"
  for l in "${PATHS[@]}"; do
    printf '%-18s %9s %9s %9s %13s %10s %11s %13s %10s\n' "$l" "${TCP[$l]}" "${TCP4[$l]}" "${CPUGB[$l]}" "${RTT[$l]}" \
      "${RTTP90[$l]}" "${GAMECPU[$l]}" "${RTTBULK[$l]}" "${BULK[$l]}"
  done
  for l in "${PATHS[@]:2}"; do
    awk -v l="$l" -v t="${TCP[$l]}" -v tg="${TCP[wireguard-go]}" -v tv="${TCP[veth]}" -v r="${RTT[$l]}" \
      -v rg="${RTT[wireguard-go]}" -v b="${RTTBULK[$l]}" -v bg="${RTTBULK[wireguard-go]}" -v c="${CPUGB[$l]}" \
      -v cg="${CPUGB[wireguard-go]}" -v g="${GAMECPU[$l]}" -v gg="${GAMECPU[wireguard-go]}" \
      'function q(a, b) { return b + 0 > 0 ? sprintf("%.2f", a / b) : "n/a" }
       BEGIN { printf "%-18s TCP x%s (%s%% of veth)   RTT16 x%s   RTT bulk x%s   CPU/GB x%s   game CPU x%s\n",
               l, q(t, tg), q(100 * t, tv), q(r, rg), q(b, bg), q(c, cg), q(g, gg) }'
  done
}

SPELLS0=$(spells)
run_phase quiet
SPELLS_QUIET=$(($(spells) - SPELLS0))
if [ "$BUSY" = yes ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' 2>/dev/null &
    BUSY_PIDS+=($!)
  done
  SPELLS1=$(spells)
  run_phase busy
  SPELLS_BUSY=$(($(spells) - SPELLS1))
  stop_busy
fi

if [ "$CLASSIC" = yes ]; then
  echo
  echo "goals: quiet TCP >= 4x wireguard-go and >= 40% of veth; RTT16 <= 0.33x and < 0.5 ms;"
  echo "       RTT bulk <= 0.5x; CPU/GB and game CPU below wireguard-go; busy RTT16 <= 0.5x and < 0.5 ms"
  report_phase quiet
  [ "$BUSY" = yes ] && report_phase busy
fi
if [ "$PATTERNS" = yes ]; then
  echo
  echo "goals: every datagram of every pattern delivered; ticks p50 below wireguard-go's; during the"
  echo "       upload every tick delivered, p99 <= 1 ms quiet, upload >= 0.8 of its alone throughput"
  report_game quiet
  [ "$BUSY" = yes ] && report_game busy
fi
echo
echo "times our engine counted the machine as full (both ends): quiet $SPELLS_QUIET${SPELLS_BUSY:+, busy $SPELLS_BUSY}"
if [ "$PATTERNS" = yes ] && command -v nstat >/dev/null; then
  # Where datagrams were lost outside the tunnels: a socket that overflowed.
  echo
  for ns in "$NA" "$NB"; do
    echo "UDP receive buffer overflows in ${ns%"$TAG"} (all paths, whole run): $(ip netns exec "$ns" nstat -az UdpRcvbufErrors | awk '$1 == "UdpRcvbufErrors" {print $2}')"
  done
fi
echo
echo "dropped packets by reason (our engine, each end, whole run; none: nothing dropped):"
for i in "boa$TAG" "bob$TAG" "bxa$TAG" "bxb$TAG"; do
  kill -USR1 "${IFPID[$i]}" 2>/dev/null || continue
  sleep 0.2
  line=$(grep 'wgtest: drops' "$TMP/$i.log" | tail -n 1)
  echo "  $i:${line#wgtest: drops}"
done
