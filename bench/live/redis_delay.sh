#!/usr/bin/env bash
# Store benchmark over a real network path: runs bench_recorder_redis against a redis-server
# that lives in a network namespace of its own behind a veth pair, with no added delay and then
# with half the wanted round trip added on each side: by netem where the kernel has it, else by
# a small user-space relay on the host that holds every chunk for that long in each direction
# (in order). It is a measurement: the status is non-zero only when the set-up fails (root,
# tools, a server that does not start).
#
# usage: bench/live/redis_delay.sh [--rtt-ms "0 1"] [--bench PATH]   (as root)
#
# The namespace, the veth pair (names carry this script's pid), the relay and the server are
# removed on exit or interrupt. The figures are the benchmark's medians of 5 runs per mode (see
# its source): mode 1 runs every store operation on the recording thread, mode 2 hands them to
# the store worker. The round trip measured by 100 PINGs in a row is printed with them.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
rtts="0 1"
bench=$root/build/bench/recorder_redis/bench_recorder_redis

while [ $# -gt 0 ]; do
  case $1 in
    --rtt-ms) rtts=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "redis_delay: unknown option $1" >&2; exit 2 ;;
  esac
done

die() { echo "redis_delay: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and netem)"
for t in ip tc redis-server redis-cli python3; do command -v $t >/dev/null || die "$t is not installed"; done
[ -x "$bench" ] || die "no benchmark at $bench (build it first)"

ns=tavrel-rd-$$
host_if=trd$$h
ns_if=trd$$n
host_ip=10.203.$(($$ % 250)).1
ns_ip=10.203.$(($$ % 250)).2
port=6390
relay_port=6391
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$ns_if"
ip link set "$ns_if" netns "$ns"
ip addr add "$host_ip/24" dev "$host_if"
ip link set "$host_if" up
ip netns exec "$ns" ip addr add "$ns_ip/24" dev "$ns_if"
ip netns exec "$ns" ip link set "$ns_if" up
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" redis-server --bind "$ns_ip" --port $port --save "" --appendonly no \
  --protected-mode no --daemonize yes --logfile /dev/null
for _ in $(seq 50); do
  redis-cli -h "$ns_ip" -p $port ping >/dev/null 2>&1 && break
  sleep 0.1
done
redis-cli -h "$ns_ip" -p $port ping >/dev/null 2>&1 || die "redis-server did not start"

# The mean time of 100 PINGs one after the other on one connection to $1:$2.
round_trip_ms() {
  exec 3<>"/dev/tcp/$1/$2"
  local start end
  start=$(date +%s%N)
  for _ in $(seq 100); do
    printf 'PING\r\n' >&3
    read -r _ <&3
  done
  end=$(date +%s%N)
  exec 3>&-
  awk -v d=$((end - start)) 'BEGIN { printf "%.2f", d / 100 / 1e6 }'
}

# A TCP relay from the host's loopback to the server that holds each chunk for $1 seconds in
# each direction, keeping its order.
start_relay() {
  python3 - "$1" "$relay_port" "$ns_ip" "$port" <<'PY' &
import collections, socket, sys, threading, time
delay, lport, host, port = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def direction(src, dst):
    held = collections.deque()
    ready = threading.Condition()
    def read():
        while data := src.recv(1 << 16):
            with ready:
                held.append((time.monotonic() + delay, data))
                ready.notify()
        with ready:
            held.append((time.monotonic() + delay, b""))
            ready.notify()
    def write():
        while True:
            with ready:
                ready.wait_for(lambda: held)
                due, data = held.popleft()
            time.sleep(max(0.0, due - time.monotonic()))
            if not data:
                dst.shutdown(socket.SHUT_WR)
                return
            dst.sendall(data)
    threading.Thread(target=read, daemon=True).start()
    threading.Thread(target=write, daemon=True).start()

listener = socket.create_server(("127.0.0.1", lport))
while True:
    client, _ = listener.accept()
    server = socket.create_connection((host, port))
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    direction(client, server)
    direction(server, client)
PY
  relay_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && return 0
    sleep 0.1
  done
  die "the delay relay did not start"
}

for rtt in $rtts; do
  addr=$ns_ip:$port
  how="none"
  if [ "$rtt" != 0 ]; then
    half=$(awk -v r="$rtt" 'BEGIN { printf "%dus", r * 500 }')
    if tc qdisc add dev "$host_if" root netem delay "$half" 2>/dev/null; then
      ip netns exec "$ns" tc qdisc add dev "$ns_if" root netem delay "$half"
      how="netem"
    else
      start_relay "$(awk -v r="$rtt" 'BEGIN { print r / 2000 }')"
      addr=127.0.0.1:$relay_port
      how="relay (no netem in this kernel)"
    fi
  fi
  echo "== added round trip ${rtt} ms by ${how}; measured $(round_trip_ms "${addr%:*}" "${addr#*:}") ms per PING"
  TAVREL_BENCH_REDIS_ADDR=$addr "$bench" --benchmark_filter='mode:[12]' 2>/dev/null |
    grep -E '_median' | sed -E 's/ +/ /g'
  tc qdisc del dev "$host_if" root 2>/dev/null || true
  ip netns exec "$ns" tc qdisc del dev "$ns_if" root 2>/dev/null || true
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
done
