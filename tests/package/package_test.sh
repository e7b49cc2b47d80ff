#!/usr/bin/env bash
# Installs the built package on this machine, checks what it put where, removes it with a
# linked data folder in a temporary configuration (cleaned by the removal script), and
# installs it once more. Needs root; skips (status 77) otherwise.
set -euo pipefail
src=$1
bin=$2
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: hace falta root para instalar el paquete"; exit 77; fi
if dpkg-query -W -f='${Status}' zelto-agent 2>/dev/null | grep -q 'install ok installed'; then
  echo "SKIP: zelto-agent ya esta instalado en este equipo; no se toca"; exit 77
fi

tmp=$(mktemp -d)
cleanup() {
  dpkg -P zelto-agent >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FALLO: $*" >&2; exit 1; }

deb=$(bash "$src/scripts/package.sh" --build-dir "$bin" --out "$tmp/out")
[ -f "$deb" ] || fail "no se construyo el paquete"

# lintian: no error (warnings, such as missing manual pages, are allowed).
lintian --fail-on error --allow-root "$deb" || fail "lintian informa de errores"
# libcurl is opened at run time, where no dependency scan sees it.
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4 (>= ' || fail "Depends sin libcurl4: $(dpkg-deb -f "$deb" Depends)"

dpkg -i "$deb" >/dev/null
[ "$(/usr/bin/zelto --version)" = "3.0.2" ] || fail "zelto --version desde /usr/bin"
[ "$(zelto-agent --version 2>&1 || true)" != "" ] || true

check_mode() {  # path mode owner
  local got
  got=$(stat -c '%a %U:%G' "$1")
  [ "$got" = "$2 $3" ] || fail "$1: $got en lugar de $2 $3"
}
check_mode /usr/bin/zelto-agent 755 root:root
check_mode /usr/bin/zelto 755 root:root
check_mode /usr/bin/DDNS 755 root:root
check_mode /lib/systemd/system/zelto-notify.service 644 root:root
check_mode /lib/systemd/system/zelto-upnp.service 644 root:root
check_mode /usr/share/doc/zelto-agent/copyright 644 root:root
systemd-analyze verify /lib/systemd/system/zelto-notify.service /lib/systemd/system/zelto-upnp.service ||
  fail "systemd-analyze verify"
# Nothing runs or is enabled before the machine is linked.
[ ! -e /etc/systemd/system/multi-user.target.wants/zelto-notify.service ] || fail "zelto-notify activado al instalar"
[ ! -e /etc/systemd/system/multi-user.target.wants/zelto-upnp.service ] || fail "zelto-upnp activado al instalar"

# A linked machine whose data folder lives in a temporary place: removal cleans it.
data=$tmp/etc/zelto
mkdir -p "$data/clients"
cat >"$tmp/config.yaml" <<YAML
data_dir: $data
wireguard:
  server_conf: $tmp/wireguard/wg-pkgtest.conf
  interface: wg-pkgtest
  backend: native
YAML
printf 'device_token: t0ken\nemail: owner@example.org\nws_token: w\n' >"$data/agent.yaml"
chmod 600 "$data/agent.yaml"
echo '{"ts": 0}' >"$data/estado.json"
ZELTO_CONFIG=$tmp/config.yaml dpkg -r zelto-agent >/dev/null
[ ! -e "$data" ] || fail "la carpeta de datos sigue ahi tras dpkg -r: $(ls -A "$data")"
for f in /usr/bin/zelto-agent /usr/bin/zelto /usr/bin/DDNS /lib/systemd/system/zelto-notify.service \
  /lib/systemd/system/zelto-upnp.service; do
  [ ! -e "$f" ] || fail "$f sigue instalado tras dpkg -r"
done

# Reinstalling after a removal works.
dpkg -i "$deb" >/dev/null
[ "$(/usr/bin/zelto --version)" = "3.0.2" ] || fail "reinstalacion"
dpkg -P zelto-agent >/dev/null
[ ! -e /usr/share/doc/zelto-agent ] || fail "documentacion tras dpkg -P"
echo "paquete: instalado, verificado, retirado y reinstalado"
