#!/usr/bin/env bash
# A real UPnP IGD router for the tests: miniupnpd (nftables build) in its own network
# namespace, two LAN hosts behind it and a WAN side that plays the Internet.
#
#   lan  (eth0 192.168.77.2/24) --\
#                                  br-lan 192.168.77.1/24 [router] wan0 $WAN_IP --- eth0 $WAN_GW [wan]
#   lan2 (eth0 192.168.77.3/24) --/
#
# The namespaces are joined only among themselves: nothing reaches the host's network.
# Names come from the environment so that runs never collide:
#   NS_ROUTER NS_LAN NS_LAN2 NS_WAN   namespace names (default router lan lan2 wan)
#   BED_DIR                           folder for the daemon's config, pid, log and leases
#   WAN_IP (1.2.3.4)  HTTP_PORT (5000)  SECURE_MODE (yes)
#
# usage: upnp-bed.sh up | down | start | stop | wanip ADDR
#   up      namespaces, nftables skeleton, daemon; prints ROUTER_PID=<pid>
#   down    stops the daemon by its PID, deletes the namespaces
#   stop    stops only the daemon (the router stays, UPnP is gone)
#   start   starts the daemon again in an existing bed
#   wanip   changes the router's WAN address at runtime
set -euo pipefail

NS_R=${NS_ROUTER:-router} NS_L=${NS_LAN:-lan} NS_L2=${NS_LAN2:-lan2} NS_W=${NS_WAN:-wan}
BED=${BED_DIR:-${TMPDIR:-/tmp}/upnpbed-$NS_R}
LAN_GW=192.168.77.1 LAN_IP=192.168.77.2 LAN2_IP=192.168.77.3 LAN_NET=192.168.77.0/24
WAN_IP=${WAN_IP:-1.2.3.4}
WAN_GW=${WAN_IP%.*}.$([ "${WAN_IP##*.}" = 1 ] && echo 2 || echo 1)
HTTP_PORT=${HTTP_PORT:-5000}
SECURE_MODE=${SECURE_MODE:-yes}
CONF=$BED/miniupnpd.conf PIDFILE=$BED/miniupnpd.pid LOG=$BED/miniupnpd.log LEASES=$BED/upnp.leases
MINIUPNPD=${MINIUPNPD:-/usr/sbin/miniupnpd}

die() { echo "upnp-bed.sh: $*" >&2; exit 1; }
inr() { ip netns exec "$NS_R" "$@"; }
has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

# The daemon's PID, only when the pidfile names a live miniupnpd inside our router namespace.
daemon_pid() {
  local pid
  [ -s "$PIDFILE" ] || return 1
  pid=$(cat "$PIDFILE")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = miniupnpd ] || return 1
  [ "$(ip netns identify "$pid" 2>/dev/null)" = "$NS_R" ] || return 1
  echo "$pid"
}

kill_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do [ -d /proc/"$pid" ] || return 0; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

topology() {
  local ns
  # Namespaces that already exist (made by a test fixture that owns them) are used as they are.
  for ns in "$NS_R" "$NS_L" "$NS_L2" "$NS_W"; do has_ns "$ns" || ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n "$NS_R" link add br-lan type bridge
  ip -n "$NS_R" link set br-lan type bridge mcast_snooping 0
  ip -n "$NS_R" addr add $LAN_GW/24 dev br-lan
  ip -n "$NS_R" link set br-lan up
  # Both ends are created directly inside the namespaces: no name ever shows in the host's.
  ip link add lan1p netns "$NS_R" type veth peer name eth0 netns "$NS_L"
  ip link add lan2p netns "$NS_R" type veth peer name eth0 netns "$NS_L2"
  ip -n "$NS_R" link set lan1p master br-lan up
  ip -n "$NS_R" link set lan2p master br-lan up
  ip -n "$NS_L" addr add $LAN_IP/24 dev eth0; ip -n "$NS_L" link set eth0 up
  ip -n "$NS_L2" addr add $LAN2_IP/24 dev eth0; ip -n "$NS_L2" link set eth0 up
  ip -n "$NS_L" route add default via $LAN_GW
  ip -n "$NS_L2" route add default via $LAN_GW
  ip link add wan0 netns "$NS_R" type veth peer name eth0 netns "$NS_W"
  ip -n "$NS_R" addr add "$WAN_IP/24" dev wan0; ip -n "$NS_R" link set wan0 up
  ip -n "$NS_W" addr add "$WAN_GW/24" dev eth0; ip -n "$NS_W" link set eth0 up
  ip -n "$NS_R" route add default via "$WAN_GW"
  inr sysctl -qw net.ipv4.ip_forward=1
}

# miniupnpd never creates its chains; without them every add fails with 501.
ruleset() {
  inr nft -f - <<NFT
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br-lan" oifname "wan0" accept
    # LAN hosts talk to each other (SSDP among them) even where br_netfilter sends bridged frames here.
    iifname "br-lan" oifname "br-lan" accept
    jump miniupnpd
  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
}

config() {
  cat >"$CONF" <<CONF
ext_ifname=wan0
listening_ip=br-lan
http_port=$HTTP_PORT
ipv6_disable=yes
enable_upnp=yes
enable_natpmp=no
secure_mode=$SECURE_MODE
system_uptime=yes
notify_interval=60
clean_ruleset_interval=600
lease_file=$LEASES
uuid=8b6f7a7e-3c1d-4c2e-9a55-77a0c0ffee01
friendly_name=zelto test router
allow 1024-65535 $LAN_NET 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
}

start_daemon() {
  rm -f "$PIDFILE" "$LEASES"   # old leases would bring old mappings back
  config
  : >"$LOG"
  # setsid and ip netns exec both exec, so $! is the daemon itself.
  setsid ip netns exec "$NS_R" "$MINIUPNPD" -f "$CONF" -d -P "$PIDFILE" </dev/null >>"$LOG" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    [ -d /proc/$pid ] || { tail -20 "$LOG" >&2; die "miniupnpd exited during startup"; }
    if [ -n "$(inr ss -Hlnt "sport = :$HTTP_PORT")" ] && [ -n "$(inr ss -Hlnu 'sport = :1900')" ] &&
       [ "$(daemon_pid || true)" = "$pid" ]; then
      echo "ROUTER_PID=$pid"
      return 0
    fi
    sleep 0.05
  done
  tail -20 "$LOG" >&2
  kill_pid "$pid"
  die "miniupnpd not ready"
}

stop_daemon() {
  local pid
  if pid=$(daemon_pid); then kill_pid "$pid"; fi
  rm -f "$PIDFILE"
}

cmd_up() {
  [ "$(id -u)" = 0 ] || die "must run as root"
  for c in ip nft ss "$MINIUPNPD"; do command -v "$c" >/dev/null || die "missing $c"; done
  mkdir -p "$BED"
  trap 'echo "upnp-bed.sh: up failed, cleaning up" >&2; cmd_down' EXIT
  topology
  ruleset
  start_daemon
  trap - EXIT
}

cmd_down() {
  local ns p
  stop_daemon
  for ns in "$NS_L" "$NS_L2" "$NS_W" "$NS_R"; do
    if has_ns "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill_pid "$p"; done
      ip netns del "$ns"
    fi
  done
  rm -f "$LEASES"
}

cmd_wanip() {
  local a=${1:?usage: wanip ADDR} g
  g=${a%.*}.$([ "${a##*.}" = 1 ] && echo 2 || echo 1)
  ip -n "$NS_R" addr flush dev wan0; ip -n "$NS_R" addr add "$a/24" dev wan0
  ip -n "$NS_W" addr flush dev eth0; ip -n "$NS_W" addr add "$g/24" dev eth0
  ip -n "$NS_R" route replace default via "$g"
}

case "${1:-}" in
  up) cmd_up ;;
  down) cmd_down ;;
  start) start_daemon ;;
  stop) stop_daemon ;;
  wanip) shift; cmd_wanip "$@" ;;
  *) echo "usage: $0 up|down|start|stop|wanip ADDR" >&2; exit 2 ;;
esac
