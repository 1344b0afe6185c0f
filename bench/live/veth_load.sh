#!/usr/bin/env bash
# Live load benchmark: replays a capture of concurrent G.711 calls onto a veth pair at top speed
# and compares what tavrel took in with what dumpcap took in from the same interface at the same
# time. It is a measurement: losses are reported, never a failure; the status is non-zero only
# when the set-up fails (root, tools, namespace, a program that does not start or dies).
#
# usage: bench/live/veth_load.sh [options]       (as root; -h for the options)
#
# What one repetition does:
#   - a network namespace and a veth pair of their own (names carry this script's pid); the
#     receiving end lives in the namespace, the sending end in the host's, both without IPv6 so
#     nothing but the replayed frames crosses them; a trap removes both on exit or interrupt;
#   - tavrel on the receiving end (RTP ports 16384-49152, which cover gencalls' ports, and a
#     listener on the namespace's own loopback) and dumpcap beside it, with tavrel's filter and
#     the same kernel buffer size, writing to /dev/null;
#   - two tcpreplay processes at top speed on the sending end, each with one half of the calls
#     (odd and even call numbers), read into memory first (-K) so that the disk is not measured
#     (a 10 000-call half takes about 335 MB). Splitting by call keeps every packet once, so
#     the expected counts are exactly gencalls' figures, and keeps each call's SIP ahead of its
#     RTP in one ordered stream. `--mode twice` plays the whole file on both instead: every
#     packet then arrives twice and the expected counts double (tavrel may take the second
#     copies as SIP retransmissions and duplicate RTP);
#   - after the replays, /metrics is polled until the sum of tavrel_rtp_packets_total, the SIP
#     counts and the capture counters stop changing; then dumpcap is stopped for its counts.
#
# tavrel's "received" is libpcap's count: packets that reached the capture socket, the dropped
# ones included. dumpcap's "received" is what it read, the dropped ones excluded (its received
# plus dropped is what reached its socket). "dropped": no room in the ring buffer. "backlog
# drops" are the host's per-CPU input backlog drops (/proc/net/softnet_stat) over the
# repetition: packets lost before any capture socket, for both programs alike (host-wide, so
# other traffic can add to it). Rates: packets sent divided by the longer of the two tcpreplay
# send times. Each figure of the summary is the median of its own column, so the figures of one
# line need not come from the same repetition; the per-repetition table follows it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  cat <<EOF
usage: $0 [options]
  --calls N          concurrent calls in the capture (default 10000)
  --quick            2000 calls, for a quick run
  --media D          RTP time per call, gencalls syntax (default 3s)
  --spread D         window the calls start in (default 500ms)
  --peers N          SIP between N hosts per side, as behind a few SBCs (gencalls -peers;
                     even, so that the split by call keeps each call's SIP and media together);
                     default 0: every call signals between addresses of its own
  --reps N           repetitions; medians are printed at the end (default 3)
  --tavrel PATH      tavrel binary to measure (default $root/build/tavrel)
  --gencalls PATH    capture generator (default $root/build/tools/gencalls/gencalls)
  --dir DIR          where captures are kept and reused (default /tmp/tavrel-live-bench)
  --mode M           split: one half of the calls per tcpreplay (default);
                     twice: the whole capture on both (every packet twice)
  --buffer-mb N      tavrel -pcap-buffer-mb, and dumpcap -B unless set below (default 32)
  --dumpcap-buffer-mb N  dumpcap's kernel buffer in MiB (default: --buffer-mb)
  --port N           tavrel's listener port inside the namespace (default 19876)
  --settle S         seconds the counters must stay unchanged to call tavrel done (default 2)
  --tavrel-arg ARG   one more flag for tavrel (repeatable),
                     e.g. --tavrel-arg -metrics.ip-labels=false
  --keep             keep the run's logs and scrapes (path printed)
EOF
}

calls=10000
media=3s
spread=500ms
peers=0
reps=3
tavrel=$root/build/tavrel
gencalls=$root/build/tools/gencalls/gencalls
dir=/tmp/tavrel-live-bench
mode="split"
buffer_mb=32
dumpcap_buffer_mb=
port=19876
settle=2
keep=0
tavrel_args=()

while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=$2; shift 2 ;;
    --quick) calls=2000; shift ;;
    --media) media=$2; shift 2 ;;
    --spread) spread=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --tavrel) tavrel=$2; shift 2 ;;
    --gencalls) gencalls=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --buffer-mb) buffer_mb=$2; shift 2 ;;
    --dumpcap-buffer-mb) dumpcap_buffer_mb=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --tavrel-arg) tavrel_args+=("$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "veth_load: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
dumpcap_buffer_mb=${dumpcap_buffer_mb:-$buffer_mb}

die() {
  echo "veth_load: $*" >&2
  exit 1
}

for n in "$calls" "$peers" "$reps" "$buffer_mb" "$dumpcap_buffer_mb" "$port" "$settle"; do
  [[ $n =~ ^[0-9]+$ ]] || die "not a whole number: $n"
done
[ "$reps" -ge 1 ] || die "--reps must be at least 1"
[ "$mode" = split ] || [ "$mode" = twice ] || die "--mode is split or twice, not $mode"
[ "$(id -u)" -eq 0 ] || die "needs root (network namespace, veth, capture)"
for tool in ip tcpreplay dumpcap tshark capinfos curl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup-deps installs it)"
done
[ -x "$tavrel" ] || die "no tavrel binary at $tavrel"
tavrel=$(cd "$(dirname "$tavrel")" && pwd)/$(basename "$tavrel")

# --- the capture, generated once and reused -------------------------------------------------
mkdir -p "$dir"
[ $((peers % 2)) -eq 0 ] || die "--peers must be even"
base=$dir/calls-$calls-$media-$spread
[ "$peers" -eq 0 ] || base=$base-peers$peers
pcap=$base.pcap
summary=$base.txt
if [ ! -s "$summary" ] || [ ! -s "$pcap" ]; then
  [ -x "$gencalls" ] || die "no gencalls binary at $gencalls"
  echo "generating $pcap"
  rm -f "$base".*
  "$gencalls" -o "$pcap.tmp" -calls "$calls" -media "$media" -spread "$spread" -peers "$peers" >"$summary.tmp" ||
    die "gencalls failed"
  mv "$pcap.tmp" "$pcap"
  mv "$summary.tmp" "$summary"
fi
# "<file>: N packets (S SIP, R RTP, L RTP lost), ..."
read -r gen_packets gen_sip gen_rtp < <(
  sed -E 's/.*: ([0-9]+) packets \(([0-9]+) SIP, ([0-9]+) RTP.*/\1 \2 \3/' "$summary") || true
[[ ${gen_packets:-} =~ ^[0-9]+$ ]] || die "cannot read gencalls' summary $summary"

# Call i uses addresses ending in x.y = i + 1 on both sides, so the parity of the last byte of
# the source address puts every packet of a call, in both directions, in the same half.
odd=$base.odd.pcap
even=$base.even.pcap
exact_count() { capinfos -M -c "$1" | awk '/Number of packets/ {print $NF}'; }
if [ "$mode" = split ]; then
  if [ ! -s "$odd" ] || [ ! -s "$even" ]; then
    echo "splitting $pcap by call into two halves"
    tshark -r "$pcap" -Y 'ip.src[3] & 1' -F pcap -w "$odd.tmp" 2>/dev/null &
    split_odd=$!
    tshark -r "$pcap" -Y '!(ip.src[3] & 1)' -F pcap -w "$even.tmp" 2>/dev/null &
    split_even=$!
    wait "$split_odd" || die "tshark could not split $pcap"
    wait "$split_even" || die "tshark could not split $pcap"
    halves=$(($(exact_count "$odd.tmp") + $(exact_count "$even.tmp")))
    [ "$halves" -eq "$gen_packets" ] ||
      die "the halves hold $halves packets, the capture $gen_packets"
    mv "$odd.tmp" "$odd"
    mv "$even.tmp" "$even"
  fi
  files=("$odd" "$even")
  factor=1
else
  files=("$pcap" "$pcap")
  factor=2
fi
exp_packets=$((gen_packets * factor))
exp_sip=$((gen_sip * factor))
exp_rtp=$((gen_rtp * factor))

# --- namespace, veth pair and clean-up --------------------------------------------------------
ns=tavrel-live-$$
tx=tlv$$s
rx=tlv$$r
work=$(mktemp -d /tmp/tavrel-live-run.XXXXXX)
tavrel_pid=
dumpcap_pid=
replay_pids=()

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local p
  for p in "${replay_pids[@]}" "$tavrel_pid" "$dumpcap_pid"; do
    if [ -n "$p" ]; then kill -TERM "$p" 2>/dev/null || true; fi
  done
  for p in "${replay_pids[@]}" "$tavrel_pid" "$dumpcap_pid"; do
    if [ -n "$p" ]; then wait "$p" 2>/dev/null || true; fi
  done
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$tx" 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

netns=/run/netns/$ns
in_ns() { nsenter --net="$netns" -- "$@"; }
no_ipv6() {
  # Router solicitations and the like would otherwise cross the pair during the run.
  local f=/proc/sys/net/ipv6/conf/$2/disable_ipv6
  if [ "$1" = host ]; then
    [ ! -e "$f" ] || echo 1 >"$f"
  else
    in_ns sh -c "[ ! -e $f ] || echo 1 > $f"
  fi
}

ip netns add "$ns" || die "cannot create network namespace $ns"
ip link add "$tx" type veth peer name "$rx" || die "cannot create veth pair $tx/$rx"
ip link set "$rx" netns "$ns" || die "cannot move $rx into $ns"
no_ipv6 host "$tx"
no_ipv6 ns "$rx"
ip link set "$tx" up || die "cannot bring $tx up"
in_ns ip link set lo up || die "cannot bring lo up in $ns"
in_ns ip link set "$rx" up || die "cannot bring $rx up in $ns"

# --- helpers ------------------------------------------------------------------------------------
# Waits until the command succeeds, polling every 0.1 s, for at most $1 seconds.
wait_until() {
  local limit=$1 waited=0
  shift
  until "$@"; do
    [ "$waited" -lt $((limit * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
alive() { kill -0 "$1" 2>/dev/null; }
url=http://127.0.0.1:$port
tavrel_ready() {
  alive "$tavrel_pid" || die "tavrel exited at start; log: $(tail -n 5 "$work/tavrel.log")"
  in_ns curl -sf -o /dev/null "$url/-/ready"
}
dumpcap_ready() {
  alive "$dumpcap_pid" || die "dumpcap exited at start: $(cat "$work/dumpcap.err")"
  grep -q '^File:' "$work/dumpcap.err"
}
scrape() {
  alive "$tavrel_pid" || die "tavrel died during the run; log: $(tail -n 5 "$work/tavrel.log")"
  in_ns curl -sf --max-time 120 -o "$1" "$url/metrics" || die "cannot scrape $url/metrics"
}
# Sum of every series of a metric in a text exposition.
metric_sum() {
  awk -v name="$2" '$1 == name || index($1, name "{") == 1 { s += $NF }
    END { printf "%.0f", s }' "$1"
}
# Sum of the series of a metric whose labels contain the given text, e.g. method="INVITE".
metric_sum_with() {
  awk -v name="$2" -v label="$3" 'index($1, name "{") == 1 && index($1, label) > 0 { s += $NF }
    END { printf "%.0f", s }' "$1"
}
# The counters that must stop moving before tavrel counts as done.
progress() {
  local m=$1
  echo "$(metric_sum "$m" tavrel_rtp_packets_total) $(metric_sum "$m" tavrel_sip_messages_total)" \
    "$(metric_sum "$m" tavrel_sip_responses_total)" \
    "$(metric_sum "$m" tavrel_capture_packets_received_total)"
}
backlog_drops() {
  local total=0 dropped
  while read -r _ dropped _; do
    total=$((total + 16#$dropped))
  done </proc/net/softnet_stat
  echo "$total"
}
# CPU seconds (user + system) a process has used so far.
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
# ip netns exec mounts the namespace's own /sys, which nsenter does not.
rx_packets() { ip netns exec "$ns" cat "/sys/class/net/$rx/statistics/rx_packets"; }

# tavrel's own filter (see its "starting capture" log line), so both capture the same packets.
filter='(udp port 5060 or tcp port 5060 or udp port 5061 or tcp port 5061)'
filter+=' or (udp portrange 16384-49152) or (ip[6:2] & 0x1fff != 0 and ip proto 17)'
results=$work/results.tsv
columns=(sent failed send_s rate_pps veth_rx backlog_drops tavrel_received tavrel_dropped
  tavrel_ifdropped tavrel_rtp tavrel_sip_req tavrel_sip_resp settle_s dumpcap_received
  dumpcap_dropped dumpcap_captured tavrel_cpu_s dumpcap_cpu_s tavrel_invites tavrel_calls
  load1 tavrel_answered)
printf '%s\n' "${columns[*]}" | tr ' ' '\t' >"$results"

echo "tavrel:   $tavrel ($("$tavrel" -version 2>&1 | head -n 1))"
echo "capture:  $pcap: $(sed 's/^.*: //' "$summary")"
echo "replay:   mode $mode, 2 x tcpreplay --topspeed -K on $tx; capture on $rx in $ns"
echo "expected: $exp_packets packets, $exp_sip SIP, $exp_rtp RTP"

run_once() {
  local rep=$1 r
  local d=$work/rep$rep
  mkdir -p "$d"
  local veth0 backlog0
  veth0=$(rx_packets)
  backlog0=$(backlog_drops)

  # Started without a shell function in between, so that $! is the program itself (nsenter
  # execs it) and the signals sent to it reach it.
  nsenter --net="$netns" -- "$tavrel" -iface "$rx" -rtp-port-low 16384 -rtp-port-high 49152 \
    -listen "127.0.0.1:$port" -pcap-buffer-mb "$buffer_mb" "${tavrel_args[@]}" \
    >"$work/tavrel.log" 2>&1 &
  tavrel_pid=$!
  wait_until 30 tavrel_ready || die "tavrel not ready within 30 s"

  : >"$work/dumpcap.err"
  nsenter --net="$netns" -- dumpcap -q -i "$rx" -B "$dumpcap_buffer_mb" -f "$filter" -w /dev/null \
    >/dev/null 2>"$work/dumpcap.err" &
  dumpcap_pid=$!
  wait_until 30 dumpcap_ready || die "dumpcap not capturing within 30 s"

  local i tavrel_cpu0 dumpcap_cpu0 load1 _
  # Others' work on the machine slows the senders and the capturers alike: keep it on record.
  read -r load1 _ </proc/loadavg
  tavrel_cpu0=$(cpu_s "$tavrel_pid")
  dumpcap_cpu0=$(cpu_s "$dumpcap_pid")
  replay_pids=()
  for i in 0 1; do
    tcpreplay --topspeed -K --no-flow-stats -i "$tx" "${files[$i]}" >"$d/replay$i.txt" 2>&1 &
    replay_pids+=($!)
  done
  for i in 0 1; do
    wait "${replay_pids[$i]}" || die "tcpreplay failed: $(cat "$d/replay$i.txt")"
  done
  replay_pids=()
  local replays_done tavrel_cpu dumpcap_cpu
  replays_done=$(now_ms)
  tavrel_cpu=$(minus "$(cpu_s "$tavrel_pid")" "$tavrel_cpu0")
  dumpcap_cpu=$(minus "$(cpu_s "$dumpcap_pid")" "$dumpcap_cpu0")

  # Done when nothing moved over the last $settle polls, one a second; the settle time is when
  # the final figures were first seen (a whole-exposition scrape of many calls takes a while).
  local last now same=0 seen
  scrape "$d/metrics.txt"
  last=$(progress "$d/metrics.txt")
  seen=$(now_ms)
  while [ "$same" -lt "$settle" ]; do
    [ $(($(now_ms) - replays_done)) -lt 600000 ] ||
      die "tavrel still counting 600 s after the replays"
    sleep 1
    scrape "$d/metrics.txt"
    now=$(progress "$d/metrics.txt")
    if [ "$now" = "$last" ]; then
      same=$((same + 1))
    else
      same=0
      seen=$(now_ms)
    fi
    last=$now
  done
  local settle_s
  settle_s=$(awk -v ms=$((seen - replays_done)) 'BEGIN { printf "%.1f", ms / 1000 }')

  kill -TERM "$dumpcap_pid"
  wait "$dumpcap_pid" || true
  dumpcap_pid=
  kill -TERM "$tavrel_pid"
  wait "$tavrel_pid" || echo "note: tavrel exited with status $? on SIGTERM" >&2
  tavrel_pid=
  cp "$work/dumpcap.err" "$d/dumpcap.txt"
  cp "$work/tavrel.log" "$d/tavrel.log"

  # tcpreplay: "Actual: N packets (B bytes) sent in T seconds", "Failed packets: F".
  local sent=0 failed=0 send_s=0 n t f
  for i in 0 1; do
    n=$(awk '/^Actual:/ {print $2}' "$d/replay$i.txt")
    t=$(awk '/^Actual:/ {print $(NF-1)}' "$d/replay$i.txt")
    f=$(awk '/Failed packets:/ {print $NF}' "$d/replay$i.txt")
    [ -n "$n" ] || die "cannot read tcpreplay's summary in $d/replay$i.txt"
    [ -n "$t" ] || die "cannot read tcpreplay's summary in $d/replay$i.txt"
    sent=$((sent + n))
    failed=$((failed + ${f:-0}))
    send_s=$(awk -v a="$send_s" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
  done
  local rate
  rate=$(awk -v n="$sent" -v t="$send_s" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')

  # dumpcap: "Packets received/dropped on interface 'X': R/D (...)", "Packets captured: N".
  local dc_recv dc_drop dc_capt
  read -r dc_recv dc_drop < <(
    sed -nE 's/^Packets received\/dropped on interface .*: ([0-9]+)\/([0-9]+).*/\1 \2/p' \
      "$d/dumpcap.txt") || true
  dc_capt=$(sed -nE 's/.*Packets captured: ([0-9]+).*/\1/p' "$d/dumpcap.txt")
  [ -n "${dc_recv:-}" ] || die "cannot read dumpcap's counts: $(cat "$d/dumpcap.txt")"

  local m=$d/metrics.txt
  r=("$sent" "$failed" "$send_s" "$rate" $(($(rx_packets) - veth0))
    $(($(backlog_drops) - backlog0))
    "$(metric_sum "$m" tavrel_capture_packets_received_total)"
    "$(metric_sum "$m" tavrel_capture_packets_dropped_total)"
    "$(metric_sum "$m" tavrel_capture_packets_ifdropped_total)"
    "$(metric_sum "$m" tavrel_rtp_packets_total)"
    "$(metric_sum "$m" tavrel_sip_messages_total)"
    "$(metric_sum "$m" tavrel_sip_responses_total)"
    "$settle_s" "$dc_recv" "$dc_drop" "${dc_capt:-0}" "$tavrel_cpu" "$dumpcap_cpu"
    "$(metric_sum_with "$m" tavrel_sip_messages_total 'method="INVITE"')"
    "$(metric_sum "$m" tavrel_sip_calls_total)" "$load1"
    "$(metric_sum_with "$m" tavrel_sip_calls_total 'outcome="answered"')")
  printf '%s\n' "${r[*]}" | tr ' ' '\t' >>"$results"
  echo "rep $rep: sent $sent at $rate pps; tavrel received ${r[6]} dropped ${r[7]}," \
    "rtp ${r[9]}/$exp_rtp, sip $((r[10] + r[11]))/$exp_sip; dumpcap received $dc_recv" \
    "dropped $dc_drop; backlog drops ${r[5]}"
}

for ((rep = 1; rep <= reps; rep++)); do
  run_once "$rep"
done

# --- medians ------------------------------------------------------------------------------------
median() {
  awk -F'\t' -v c="$1" 'NR > 1 { print $c }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           fmt = (m == int(m) ? "%.0f" : "%.2f"); printf fmt, m }'
}
declare -A med
for ((c = 1; c <= ${#columns[@]}; c++)); do
  med[${columns[$((c - 1))]}]=$(median "$c")
done
# $1 as a share of $2 (plus $3 when given).
pct() {
  awk -v a="$1" -v b="$2" -v c="${3:-0}" \
    'BEGIN { printf "%.2f%%", (b + c > 0 ? 100 * a / (b + c) : 0) }'
}

dumpcap_share=$(pct "${med[dumpcap_dropped]}" "${med[dumpcap_received]}" "${med[dumpcap_dropped]}")

echo
echo "medians of $reps repetition(s), $calls calls ($peers SIP peers; 0: one pair per call), mode $mode (expected: $exp_packets packets)"
printf '%-34s %14s %s\n' \
  "packets sent (tcpreplay)" "${med[sent]}" "failed ${med[failed]}" \
  "send time, s (longer tcpreplay)" "${med[send_s]}" "" \
  "send rate, packets/s" "${med[rate_pps]}" "" \
  "arrived on $rx (rx_packets)" "${med[veth_rx]}" "" \
  "host backlog drops (softnet_stat)" "${med[backlog_drops]}" "" \
  "tavrel capture received" "${med[tavrel_received]}" "dropped ones included" \
  "tavrel capture dropped" "${med[tavrel_dropped]}" \
  "$(pct "${med[tavrel_dropped]}" "${med[tavrel_received]}") of received" \
  "tavrel capture ifdropped" "${med[tavrel_ifdropped]}" "" \
  "tavrel RTP packets counted" "${med[tavrel_rtp]}" \
  "of $exp_rtp ($(pct "${med[tavrel_rtp]}" "$exp_rtp"))" \
  "tavrel SIP requests" "${med[tavrel_sip_req]}" "" \
  "tavrel SIP responses" "${med[tavrel_sip_resp]}" \
  "requests + responses of $exp_sip SIP" \
  "tavrel INVITEs" "${med[tavrel_invites]}" "of $((calls * factor))" \
  "tavrel calls ended (sip_calls_total)" "${med[tavrel_calls]}" "of $calls calls" \
  "tavrel calls ended answered" "${med[tavrel_answered]}" "all are, when no 200 OK is lost" \
  "tavrel settle time after replay, s" "${med[settle_s]}" "" \
  "tavrel CPU while replaying, s" "${med[tavrel_cpu_s]}" "user + system" \
  "dumpcap received" "${med[dumpcap_received]}" "dropped ones excluded" \
  "dumpcap dropped" "${med[dumpcap_dropped]}" \
  "$dumpcap_share of received + dropped" \
  "dumpcap CPU while replaying, s" "${med[dumpcap_cpu_s]}" "user + system" \
  "host load average at start" "${med[load1]}" "1 minute, $(nproc) cores"
echo
echo "per repetition:"
awk -F'\t' '{ for (i = 1; i <= NF; i++) v[NR, i] = $i; if (NF > nf) nf = NF }
  END { for (i = 1; i <= nf; i++) {
          printf "%-17s", v[1, i]
          for (r = 2; r <= NR; r++) printf " %12s", v[r, i]
          print "" } }' \
  "$results"
