#!/usr/bin/env bash
# A three-node NATS cluster on this machine for the MQTT bridges: JetStream (which the NATS MQTT
# interface needs, and which replicates QoS 1 sessions to every node) and an MQTT listener per
# node, all on the loopback interface. Writes each node's configuration into DIR, starts the
# nodes, prints the --broker list, and stops them on Ctrl-C or SIGTERM.
#
# Usage: scripts/nats-cluster.sh [--dir DIR] [--mqtt-ports P1,P2,P3] [--route-ports R1,R2,R3]
#                                [--write-only]
#   --dir DIR          where the configuration and the nodes' stores go (default: a new
#                      temporary directory, removed at the end)
#   --mqtt-ports       the nodes' MQTT ports (default 1883,1884,1885)
#   --route-ports      the ports the nodes reach each other on (default 6222,6223,6224)
#   --write-only       write DIR/node1.conf ... node3.conf and nothing else (the tests start
#                      the nodes themselves: nats-server -c DIR/node1.conf)
#
# Then, for example:
#   scenetool subscribe --mqtt 3.1.1 --broker mqtt://127.0.0.1:1883,127.0.0.1:1884,127.0.0.1:1885 \
#     --client-id site-consumer --topic 'site/#' --stats
#   scenetool publish --mqtt 3.1.1 --broker mqtt://127.0.0.1:1884,127.0.0.1:1885,127.0.0.1:1883 \
#     --topic site --simulate 100 --stats
set -euo pipefail

dir="" mqtt_ports="1883,1884,1885" route_ports="6222,6223,6224" write_only=0
while (($#)); do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --mqtt-ports) mqtt_ports="$2"; shift 2 ;;
    --route-ports) route_ports="$2"; shift 2 ;;
    --write-only) write_only=1; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nats-cluster.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a mqtt <<< "$mqtt_ports"
IFS=, read -r -a route <<< "$route_ports"
if ((${#mqtt[@]} != 3 || ${#route[@]} != 3)); then
  echo "nats-cluster.sh: --mqtt-ports and --route-ports take three ports each" >&2
  exit 2
fi
for port in "${mqtt[@]}" "${route[@]}"; do
  [[ "$port" =~ ^[0-9]+$ ]] && ((port >= 1 && port <= 65535)) ||
    { echo "nats-cluster.sh: bad port '$port'" >&2; exit 2; }
done
temporary=0
if [[ -z "$dir" ]]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/nats-cluster-XXXXXX")
  temporary=1
fi
mkdir -p "$dir"

routes="nats-route://127.0.0.1:${route[0]}, nats-route://127.0.0.1:${route[1]}, nats-route://127.0.0.1:${route[2]}"
for i in 0 1 2; do
  n=$((i + 1))
  mkdir -p "$dir/store$n"
  # server_name: JetStream in a cluster needs every node named. The client port is any free one:
  # the bridges speak MQTT only. ack_wait: a QoS 1 message that a node sent to a subscriber just
  # before it died is sent again after this time (the default is 30 s). Consumers in memory
  # (still replicated on three nodes) acknowledge many times faster than on file.
  cat > "$dir/node$n.conf" <<CONF
server_name: node$n
host: 127.0.0.1
port: -1
jetstream {
  store_dir: "$dir/store$n"
  max_memory_store: 256MB
  max_file_store: 1GB
}
cluster {
  name: scenes
  listen: 127.0.0.1:${route[$i]}
  routes: [ $routes ]
}
mqtt {
  listen: 127.0.0.1:${mqtt[$i]}
  ack_wait: "2s"
  consumer_memory_storage: true
}
CONF
done
if ((write_only)); then
  exit 0
fi

command -v nats-server > /dev/null ||
  { echo "nats-cluster.sh: nats-server is missing (Debian package nats-server)" >&2; exit 1; }
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  if ((temporary)); then rm -rf "$dir"; fi
}
trap stop EXIT
trap 'exit 0' INT TERM
for n in 1 2 3; do
  nats-server -c "$dir/node$n.conf" > "$dir/node$n.log" 2>&1 &
  pids+=($!)
done
# Ready when every node's MQTT port accepts a connection (the first MQTT sessions may still wait
# a few seconds for the cluster to elect its leaders: the bridges retry).
for port in "${mqtt[@]}"; do
  for _ in $(seq 1 100); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then break; fi
    sleep 0.1
  done
done
echo "three NATS nodes in $dir (logs node1.log ... node3.log); Ctrl-C stops them"
echo "--broker mqtt://127.0.0.1:${mqtt[0]},127.0.0.1:${mqtt[1]},127.0.0.1:${mqtt[2]} --mqtt 3.1.1"
wait
