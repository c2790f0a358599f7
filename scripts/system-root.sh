# shellcheck shell=bash
# Sourced by scripts/check-system and scripts/check-guest: the Debian root
# they both start from, made once and kept while its package list stays.
#
# system_root WORK makes WORK/root.tar if it is missing or was made from
# another package list (WORK/root.list): a bookworm root made by mmdebstrap
# from Debian's packages, with systemd (udev comes with the kernel's initramfs-tools), the kernel (for the guest)
# and the libraries the station's package depends on.
system_root_packages="systemd,systemd-sysv,dbus,adduser,sqlite3,kmod,linux-image-amd64,libsodium23,libsqlite3-0,libpq5,libzint2.11,libcairo2,libpng16-16,fonts-dejavu-core,libstdc++6"

system_root() {
  local work=$1
  if [ -f "$work/root.tar" ] && [ "$(cat "$work/root.list" 2>/dev/null)" = "$system_root_packages" ]; then
    return 0
  fi
  echo "=== a bookworm root (mmdebstrap)"
  mkdir -p "$work"
  rm -f "$work/root.tar"
  mmdebstrap --quiet --format=tar --variant=apt --include="$system_root_packages" bookworm \
    "$work/root.tar.new" http://deb.debian.org/debian
  mv "$work/root.tar.new" "$work/root.tar"
  echo "$system_root_packages" >"$work/root.list"
}
