#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a fresh folder and checks what a user gets:
# the control fields, the installed files, the desktop entry, the udev rule, and the unpacked velmor-probe
# finding a device on the virtual FT2232H bridge. Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name 'velmor-updater_*.deb' | head -1)
[ -n "$deb" ] || fail "no velmor-updater_*.deb in $work/out"

# The control file names the package and the runtime libraries the binaries link (from dpkg-shlibdeps).
control=$(dpkg-deb --field "$deb")
echo "$control"
grep -q '^Package: velmor-updater$' <<<"$control" || fail "package name"
depends=$(dpkg-deb --field "$deb" Depends)
depended=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | awk 'NF {print $1}') || true

root="$work/root"
dpkg-deb -x "$deb" "$root"
# Every shared library that the packaged programs link directly comes from a package that Depends names.
for program in "$root"/usr/bin/*; do
  needs=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}') || fail "objdump cannot read $program"
  loads=$(ldd "$program") || fail "ldd cannot list the libraries of $program"
  for needed in $needs; do
    # ldd shows "name => path (address)", and the dynamic loader as "path (address)".
    library=$(awk -v n="$needed" '$1 == n && $3 ~ /^\// {print $3; exit}
                                                  $1 ~ /^\// && $1 ~ ("/" n "$") {print $1; exit}' <<<"$loads")
    [ -n "$library" ] || fail "$(basename "$program") needs $needed, which is not found"
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library" 2>/dev/null) || continue
    owner=${owner%%:*}
    # A library's shlibs may name a virtual package that its package provides (libspdlog1.10-fmt9).
    provided=$(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null | sed 's/([^)]*)//g' | tr ',' '\n' | awk 'NF {print $1}') || true
    grep -qxF -f <(printf '%s\n' "$owner" $provided) <<<"$depended" ||
      fail "$(basename "$program") links $needed of $owner, which Depends lacks: $depends"
  done
done
# The wizard loads libcurl, libcrypto and the device libraries at run time, so no NEEDED entry of its names
# them: Depends must, or downloads, their checks or the device search fail.
for loaded in libcurl4 libssl3 libftdi1-2 libusb-1.0-0 libtelnet2; do
  grep -qx "$loaded" <<<"$depended" || fail "Depends lacks $loaded, which the wizard loads: $depends"
done

for file in usr/bin/velmor-updater usr/bin/velmor-probe usr/bin/velmor-flash usr/bin/mcuflash \
            usr/share/applications/velmor-updater.desktop \
            usr/share/icons/hicolor/16x16/apps/velmor-updater.xpm \
            usr/share/icons/hicolor/32x32/apps/velmor-updater.xpm \
            usr/lib/udev/rules.d/70-velmor-updater.rules; do
  [ -e "$root/$file" ] || fail "the package lacks /$file"
done
for tool in mcuflash velmor-flash; do
  # The command-line tools come with the flashers that they drive; when built, they are packaged.
  if [ -x "$build/flashers/$tool" ] || [ -x "$build/flashers/stm32/$tool" ]; then
    [ -x "$root/usr/bin/$tool" ] || fail "$tool is built but not packaged"
  fi
done

# Desktop entry: valid, launches the installed program, has categories and an icon of the installed theme.
desktop-file-validate "$root/usr/share/applications/velmor-updater.desktop" || fail "desktop-file-validate"
entry="$root/usr/share/applications/velmor-updater.desktop"
grep -q '^Exec=velmor-updater$' "$entry" || fail "Exec"
grep -q '^Categories=.*;' "$entry" || fail "Categories"
grep -q '^Icon=velmor-updater$' "$entry" || fail "Icon"
for size in 16 32; do
  identify "$root/usr/share/icons/hicolor/${size}x${size}/apps/velmor-updater.xpm" | grep -q " ${size}x${size} " \
    || fail "icon ${size}x${size} has another size"
done

# udev rule: matches the FT2232H bridge as a USB device and hands it to the seat's user (uaccess, which
# systemd-logind applies in 73-seat-late.rules, so the rule's number must sort before 73).
rule="$root/usr/lib/udev/rules.d/70-velmor-updater.rules"
line=$(grep -v '^#' "$rule" | grep -v '^$')
[ "$(wc -l <<<"$line")" -eq 1 ] || fail "expected one rule line"
for key in 'SUBSYSTEM=="usb"' 'ENV{DEVTYPE}=="usb_device"' 'ATTR{idVendor}=="0403"' 'ATTR{idProduct}=="6010"' \
           'TAG+="uaccess"'; do
  grep -qF "$key" <<<"$line" || fail "rule lacks $key"
done
grep -qE 'MODE="0666"|GROUP=' <<<"$line" && fail "the rule must not open the bridge to every user"

# The unpacked probe program, with the virtual bridge below the system's libftdi, finds the demo device.
output=$(ASAN_OPTIONS=verify_asan_link_order=0 VELMOR_FT2232H_CONFIG="$source/demo/virtual-bus.json" \
         VELMOR_FT2232H_STATE_DIR="$work/state" LD_PRELOAD="$build/sim/ft2232h/libvelmor_ft2232h.so" \
         "$root/usr/bin/velmor-probe" 2>&1) || fail "velmor-probe failed: $output"
echo "$output"
grep -q 'VELMOR-DEMO' <<<"$output" || fail "velmor-probe did not identify the demo device"

rm -rf "$root"
[ ! -e "$root" ] || fail "could not remove the unpacked package"
echo "package test passed"
