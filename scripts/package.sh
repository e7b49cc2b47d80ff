#!/usr/bin/env bash
# Builds the Debian package zelto-agent_<version>_<arch>.deb from a staged tree with dpkg-deb.
#   bash scripts/package.sh [--build-dir DIR] [--out DIR]
# Without --build-dir it builds a release tree in build-release first. Prints the .deb's path.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build_dir=""
out_dir=$src/dist
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --out) out_dir=$2; shift 2 ;;
    *) echo "uso: package.sh [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$build_dir" ]; then
  build_dir=$src/build-release
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BENCH=OFF >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target zelto-agent DDNS >/dev/null
fi
agent=$build_dir/programs/zelto-agent
ddns=$build_dir/programs/DDNS
[ -x "$agent" ] && [ -x "$ddns" ] || { echo "no estan los programas en $build_dir" >&2; exit 1; }

version=$("$agent" zelto --version)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/zelto-agent

install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$doc"
install -m 0755 -s "$agent" "$root/usr/bin/zelto-agent"
install -m 0755 -s "$ddns" "$root/usr/bin/DDNS"
install -m 0755 packaging/zelto "$root/usr/bin/zelto"
install -m 0644 packaging/systemd/zelto-notify.service packaging/systemd/zelto-upnp.service "$root/lib/systemd/system/"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9n -c packaging/debian/changelog >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
for script in prerm postinst postrm; do
  install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
done

# Depends from the shared libraries the programs really link (dpkg-shlibdeps needs a
# debian/control beside it).
mkdir -p "$work/debian"
printf 'Source: zelto-agent\n\nPackage: zelto-agent\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$root/usr/bin/zelto-agent" "$root/usr/bin/DDNS" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps no dio dependencias" >&2; exit 1; }
# libcurl is loaded at run time, so dpkg-shlibdeps cannot see it.
shlibs="$shlibs, libcurl4 (>= 7.88.1)"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$shlibs/" \
  packaging/debian/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"

mkdir -p "$out_dir"
deb=$out_dir/zelto-agent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
