#!/usr/bin/env bash
# The whole product on one machine, with nothing leaving it: a home network with a real UPnP
# router (miniupnpd), a machine on it that becomes the account's WireGuard server through
# zelto-setup, the agent's notify and upnp services linked to a stand-in backend, a client
# ordered by the backend, and a "phone" on the Internet side that connects with the file the
# backend received. Ends with `zelto status` of the linked machine and removes everything.
#
#   bash scripts/demo.sh [--keep] [--no-build] [--build-dir DIR]
#     --keep       leave it all running until Enter (or Ctrl+C), for exploring
#     --no-build   skip installing packages and building (use an existing build)
# Needs root (network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
keep=0 build=1 build_dir=$src/build
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --no-build) build=0; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) echo "uso: demo.sh [--keep] [--no-build] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "La demo necesita root (espacios de red): sudo bash scripts/demo.sh" >&2; exit 1; }

if [ "$build" = 1 ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target zelto-agent
fi
agent=$build_dir/programs/zelto-agent
[ -x "$agent" ] || { echo "No esta $agent: construye primero (sin --no-build)." >&2; exit 1; }

py=/usr/bin/python3
tag=zd$$
ns_router=$tag-router ns_home=$tag-home ns_lan2=$tag-lan2 ns_net=$tag-net
tmp=$(mktemp -d /tmp/zelto-demo.XXXXXX)
data=$tmp/zelto
iface=wgd$$ phone_if=wgp$$
server_conf=$tmp/wireguard/$iface.conf
phone_conf=$tmp/phone/$phone_if.conf
export ZELTO_CONFIG=$tmp/config.yaml
pids=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
bed() { NS_ROUTER=$ns_router NS_LAN=$ns_home NS_LAN2=$ns_lan2 NS_WAN=$ns_net BED_DIR=$tmp/bed \
  bash "$src/tests/upnp/upnp-bed.sh" "$@"; }
home() { ip netns exec "$ns_home" "$@"; }
net() { ip netns exec "$ns_net" "$@"; }

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do [ -d /proc/"$pid" ] || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  [ -f "$phone_conf" ] && net wg-quick down "$phone_conf" >/dev/null 2>&1
  [ -f "$server_conf" ] && home wg-quick down "$server_conf" >/dev/null 2>&1
  bed down >/dev/null 2>&1
  rm -rf "$tmp"
  echo
  echo "Demo terminada: espacios de red, procesos y ficheros de la demo borrados."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wg-quick's trace and wireguard-go's banner (this kernel has no WireGuard module) say nothing here.
quiet_wg() { grep -vE '^\[[#!]\]|[│┌└]|Unknown device type' || true; }

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

say "Red de casa con router UPnP (miniupnpd) e Internet simulado, en espacios de red propios"
bed up >/dev/null
echo "router $ns_router (WAN 1.2.3.4)  equipo $ns_home (192.168.77.2)  Internet $ns_net (1.2.3.1)"

# The Internet side: an echo service that tells the home its public address.
net "$py" "$src/tests/network/echo_server.py" 1.2.3.4 "$tmp/echo.hits" 1.2.3.1 8080 >"$tmp/echo.port" &
pids+=($!)
wait_for 10 test -s "$tmp/echo.port"

# The backend, on the home machine's own loopback (nothing leaves the namespaces).
shared_key=demo-shared-key
home "$py" "$src/tests/support/standin_backend/server.py" --ports-file "$tmp/backend.json" \
  --shared-key "$shared_key" >"$tmp/backend.log" 2>&1 &
pids+=($!)
wait_for 15 test -s "$tmp/backend.json"
port=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$tmp/backend.json")
control=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$tmp/backend.json")
api() { home curl -sS --fail -X "$1" "http://127.0.0.1:$2" -H 'Content-Type: application/json' ${3:+--data "$3"}; }

email=demo@example.org password=demo-password device_token=devtok-demo
plain=$("$py" -c 'import json,sys; print(json.dumps({"device_token": sys.argv[1], "email": sys.argv[2]}))' \
  "$device_token" "$email")
ws_token=$(api POST "$control/encrypt" "$("$py" -c 'import json,sys; print(json.dumps({"plain": sys.argv[1]}))' "$plain")" |
  "$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])')
api PUT "$port/_control/scenario" "$("$py" - "$email" "$password" "$device_token" "$ws_token" <<'PY'
import json, sys
email, password, device_token, ws_token = sys.argv[1:5]
print(json.dumps({"email": email, "password": password, "device_token": device_token,
                  "ws_token": ws_token, "vpn_name": "Demo", "vpn_port": 51820, "clients": []}))
PY
)" >/dev/null
echo "backend de pruebas en http://127.0.0.1:$port (cuenta $email)"

mkdir -p "$tmp/wireguard" "$tmp/phone"
cat >"$ZELTO_CONFIG" <<YAML
data_dir: $data
backend:
  url: http://127.0.0.1:$port
wireguard:
  backend: native
  interface: $iface
  server_conf: $server_conf
network:
  public_ip_services: ["http://1.2.3.1:8080/json", "http://1.2.3.1:8080/text", "http://1.2.3.1:8080/text"]
  probe_host: 1.2.3.1
  probe_port: 8080
upnp:
  root_url: http://192.168.77.1:5000/rootDesc.xml
firewall:
  manage: false
YAML

say "zelto setup -e $email (la contrasena por la entrada estandar)"
printf '%s\n' "$password" | home "$agent" zelto setup -e "$email" --password-stdin --yes --port 51820

say "El servidor WireGuard arranca (lo que hace 'zelto enable' con systemd)"
home wg-quick up "$server_conf" 2>&1 | quiet_wg
home wg show "$iface" | head -4

say "Servicios del agente: upnp (puerto en el router) y notify (enlace con el backend)"
home "$agent" upnp -uc "$data/UPNP_conf.yaml" >"$tmp/upnp.log" 2>&1 &
pids+=($!)
home "$agent" notify >"$tmp/notify.log" 2>&1 &
pids+=($!)
open_commands() { api GET "$control/state" | "$py" -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["open"]["commands"] else 1)'; }
wait_for 60 open_commands || { tail -20 "$tmp/notify.log"; echo "notify no conecto" >&2; exit 1; }
wait_for 30 test -s "$data/upnp_estado.json" || true
grep -h -E 'conectado|abierto|mapped|puerto' "$tmp/notify.log" "$tmp/upnp.log" | tail -6 || true

say "El usuario crea el cliente 'movil' en la web: el backend da la orden"
api POST "$control/send" '{"channel": "commands", "message": {"mode": "add", "name": "movil"}}' >/dev/null
posted() { api GET "$control/state" | "$py" -c '
import json, sys
posts = json.load(sys.stdin)["posts"]
sys.exit(0 if any(p["path"].startswith(sys.argv[1]) for p in posts) else 1)' "$1"; }
wait_for 30 posted add-user-notify || { tail -20 "$tmp/notify.log"; exit 1; }
grep -h "ordenes" "$tmp/notify.log" | tail -2

say "La app pide su configuracion: orden 'url', el agente sube el fichero"
api POST "$control/send" '{"channel": "commands", "message": {"mode": "url", "name": "movil"}}' >/dev/null
wait_for 30 posted get-ovpn-file-notify || { tail -20 "$tmp/notify.log"; exit 1; }
api GET "$control/state" | "$py" -c '
import base64, json, sys
posts = [p for p in json.load(sys.stdin)["posts"] if p["path"].startswith("get-ovpn-file-notify")]
open(sys.argv[1], "wb").write(base64.b64decode(posts[-1]["files"][0]["content_b64"]))' "$phone_conf"
chmod 600 "$phone_conf"
grep -E '^(Address|Endpoint|AllowedIPs)' "$phone_conf"

say "El telefono, en Internet, se conecta con ese fichero"
# The phone routes only the VPN's network and keeps its own DNS.
network=$(sed -n 's/^Address *= *\([0-9.]*\)\.[0-9]*\/\([0-9]*\).*/\1.0\/\2/p' "$server_conf" | head -1)
sed -i -e '/^DNS *=/d' -e "s#^AllowedIPs *=.*#AllowedIPs = $network#" "$phone_conf"
net wg-quick up "$phone_conf" 2>&1 | quiet_wg
server_ip=$(sed -n 's/^Address *= *\([0-9.]*\)\/.*/\1/p' "$server_conf" | head -1)
net ping -c 3 -W 2 "$server_ip"
net wg show "$phone_if" | grep -E 'endpoint|handshake|transfer'

say "Estado que ve el dueno del servidor: zelto status (tras el siguiente informe al backend)"
stamp=$(stat -c %Y "$data/estado.json" 2>/dev/null || echo 0)
newer() { [ "$(stat -c %Y "$data/estado.json" 2>/dev/null || echo 0)" -gt "$stamp" ]; }
wait_for 45 newer || true
home "$agent" zelto status || true

if [ "$keep" = 1 ]; then
  echo
  echo "Todo sigue en marcha. Prueba: ip netns exec $ns_home $agent zelto status"
  echo "Registros: $tmp/notify.log  $tmp/upnp.log  $tmp/backend.log"
  read -r -p "Pulsa Intro para terminar la demo... " _ || true
fi
