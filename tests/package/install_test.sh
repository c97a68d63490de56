#!/usr/bin/env bash
# The Debian package as a machine meets it: built by CPack from this build
# and checked by lintian, then installed with apt into a fresh root that
# holds only Debian 12's base, used, reinstalled and purged twice.
#
#   install_test.sh BUILD_DIR VERSION
#
# Shows: the dependencies are complete (every program's libraries resolve,
# the tunnel service's self-test runs from its installed path), the desktop
# entry validates, the icons sit where the hicolor theme looks, the polkit
# actions name the installed service and stand-in, the nsswitch.conf entry is added once
# and removed again, and a purge leaves nothing but the user's data folder.
# Every command in the root runs in a mount namespace of its own, so its
# /proc goes away with it; the root itself is removed at the end.
set -euo pipefail

build=$(realpath "$1")
version=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (a bootstrapped Debian root, chroot and apt inside it)"
  exit 77
fi
for tool in cpack lintian mmdebstrap desktop-file-validate unshare file; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/talvo-package.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# --- the package ------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb_name="talvo_${version}_$(dpkg --print-architecture).deb"
deb="$work/out/$deb_name"
[ -f "$deb" ] || { echo "FAIL: cpack made no $deb_name"; ls "$work/out"; exit 1; }
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb" >"$work/contents"

echo "--- lintian"
if lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian reports no errors"
else
  fail "lintian reports errors"
fi
cat "$work/lintian.log"

# --- a fresh Debian 12 base -------------------------------------------------
root="$work/root"
mirror=${TALVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${TALVO_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
# Packages this machine already downloaded are linked into the root's cache
# (same file system) so that apt need not fetch them again; apt still checks
# each against the mirror's index.
cache_hook='mkdir -p "$1/var/cache/apt/archives" && cp -al /var/cache/apt/archives/*.deb "$1/var/cache/apt/archives/" 2>/dev/null || true'
bootstrap() {
  # In a mount namespace of its own: what it mounts in the root goes with it.
  unshare --mount mmdebstrap --quiet --variant=minbase --skip=cleanup/apt --setup-hook="$cache_hook" bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb $security bookworm-security main"
}
start=$SECONDS
if ! bootstrap >"$work/bootstrap.log" 2>&1; then
  # One more try for a mirror that stumbled; a second failure is the answer.
  rm -rf --one-file-system "$root"
  bootstrap >"$work/bootstrap.log" 2>&1 || { cat "$work/bootstrap.log"; echo "FAIL: mmdebstrap"; exit 1; }
fi
echo "bootstrap: $((SECONDS - start)) s"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/$deb_name"
cp "$root/etc/nsswitch.conf" "$work/nsswitch.before"

in_root() {
  unshare --mount --pid --fork --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
# The root is thrown away: dpkg need not sync each file it unpacks.
apt_in_root() {
  in_root sh -c "cd /tmp && apt-get -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io $*" \
    >>"$work/apt.log" 2>&1
}
installed_file() { grep -q " \./${1#/}\( \|$\)" "$work/contents"; }

# --- install ----------------------------------------------------------------
start=$SECONDS
apt_in_root install "./$deb_name" || { tail -n 40 "$work/apt.log"; echo "FAIL: apt install ./$deb_name"; exit 1; }
echo "install: $((SECONDS - start)) s"
pass "apt install ./$deb_name into the Debian 12 base"

tunnel=/usr/lib/talvo/resources/tunnel/talvo-tunnel
if out=$(in_root "$tunnel" version) && grep -q '"helper"' <<<"$out"; then
  pass "talvo-tunnel version: $out"
else
  fail "talvo-tunnel version: $out"
fi
if out=$(in_root "$tunnel" selftest 2>&1) && grep -q '"ok":true' <<<"$out"; then
  pass "talvo-tunnel selftest"
else
  fail "talvo-tunnel selftest: $out"
fi
if [ "$(in_root readlink -f /usr/bin/talvo)" = /usr/lib/talvo/talvo ]; then
  pass "/usr/bin/talvo leads to /usr/lib/talvo/talvo"
else
  fail "/usr/bin/talvo does not lead to /usr/lib/talvo/talvo"
fi
if grep -q '\./usr/lib/x86_64-linux-gnu/libnss_talvo\.so\.2' "$work/contents"; then
  pass "the name-service module is in the system library folder"
else
  fail "the package has no /usr/lib/x86_64-linux-gnu/libnss_talvo.so.2"
fi
# The desktop program needs a display to run; that every library of each
# installed program resolves shows its dependencies are complete.
for elf in /usr/lib/talvo/talvo /usr/lib/talvo/powershell "$tunnel" \
           $(grep -o '\./usr/lib/[^ ]*/libnss_talvo\.so\.2' "$work/contents" | sed 's/^\.//'); do
  if missing=$(in_root ldd "$elf" | grep 'not found'); then
    fail "$elf lacks libraries: $missing"
  else
    pass "every library of $elf resolves"
  fi
done

# The stand-in PowerShell from its installed path, as root: a game DNS rule
# into the system's table, and read back.
inner="\$ErrorActionPreference = 'Stop'
try {
Get-DnsClientNrptRule | Where-Object { \$_.Comment -eq 'talvo' } | ForEach-Object { Remove-DnsClientNrptRule -Name \$_.Name -Force }
Add-DnsClientNrptRule -Namespace @('.a.test','a.test') -NameServers '10.1.2.3' -Comment 'talvo' | Out-Null
Clear-DnsClientCache
  exit 0
} catch { exit 3 }"
query="Get-DnsClientNrptRule | Where-Object { \$_.Comment -eq 'talvo' } | Select-Object -First 1 | ForEach-Object { (\$_.NameServers -join ',') + '|' + @(\$_.Namespace).Count }"
standin() { in_root /usr/lib/talvo/powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$1"; }
if standin "$inner" && [ "$(standin "$query" | tr -d '\r')" = "10.1.2.3|2" ]; then
  pass "the installed stand-in PowerShell writes and reads the rule table"
else
  fail "the installed stand-in PowerShell"
fi

entry="$root/usr/share/applications/app.talvo.desktop.desktop"
if desktop-file-validate "$entry"; then
  pass "desktop-file-validate app.talvo.desktop.desktop"
else
  fail "desktop-file-validate app.talvo.desktop.desktop"
fi
for kv in Name=talvo Exec=talvo Icon=app.talvo.desktop; do
  grep -qx "$kv" "$entry" || fail "the desktop entry lacks $kv"
done

# Each icon in a folder that hicolor's index lists, at that folder's size.
theme="$root/usr/share/icons/hicolor/index.theme"
for spec in 32x32/apps:32 128x128/apps:128 128x128@2/apps:256; do
  dir=${spec%%:*}
  pixels=${spec##*:}
  icon="$root/usr/share/icons/hicolor/$dir/app.talvo.desktop.png"
  listed=$(sed -n 's/^Directories=//p' "$theme" | tr ',' '\n' | grep -cx "$dir" || true)
  size=$(sed -n "/^\[${dir//\//\\/}\]/,/^\[/s/^Size=//p" "$theme" | head -n 1)
  scale=$(sed -n "/^\[${dir//\//\\/}\]/,/^\[/s/^Scale=//p" "$theme" | head -n 1)
  scale=${scale:-1}
  if [ ! -f "$icon" ]; then
    fail "no icon at hicolor/$dir"
  elif ! file "$icon" | grep -q "PNG image data, $pixels x $pixels,"; then
    fail "hicolor/$dir/app.talvo.desktop.png is not a $pixels-pixel PNG: $(file -b "$icon")"
  elif [ "$listed" != 1 ] || [ -z "$size" ] || [ $((size * scale)) != "$pixels" ]; then
    fail "hicolor's index has no $dir of $pixels pixels (listed $listed, Size $size, Scale $scale)"
  else
    pass "icon hicolor/$dir ($pixels pixels, theme Size $size Scale $scale)"
  fi
done

# Each polkit action names the installed program that pkexec is given for
# its job: the tunnel service, and the stand-in PowerShell for game DNS
# mode's rules.
for job in "tunnel $tunnel" "dns /usr/lib/talvo/powershell"; do
  read -r id program <<<"$job"
  policy="$root/usr/share/polkit-1/actions/app.talvo.desktop.$id.policy"
  annotation="key=\"org.freedesktop.policykit.exec.path\"[^>]*>[[:space:]]*$program[[:space:]]*</annotate>"
  if [ -f "$policy" ] && grep -q "id=\"app.talvo.desktop.$id\"" "$policy" &&
     tr '\n' ' ' <"$policy" | grep -Eq "$annotation" && ! grep -q '@[A-Z_]*@' "$policy"; then
    pass "the polkit action app.talvo.desktop.$id names $program"
  else
    fail "the polkit action app.talvo.desktop.$id with the installed path $program"
  fi
done

# nsswitch.conf: the entry once, however often the package is configured.
if installed_file /usr/lib/talvo/nsswitch-entry; then
  cp "$root/etc/nsswitch.conf" "$work/nsswitch.installed"
  if cmp -s "$work/nsswitch.before" "$work/nsswitch.installed" ||
     ! grep -Eq '^hosts:.*[[:space:]]talvo([[:space:]]|$)' "$work/nsswitch.installed"; then
    fail "installing did not add the talvo entry to nsswitch.conf's hosts line"
  else
    pass "nsswitch.conf's hosts line: $(grep '^hosts:' "$work/nsswitch.installed")"
  fi
  apt_in_root install --reinstall "./$deb_name" || fail "apt install --reinstall"
  if cmp -s "$work/nsswitch.installed" "$root/etc/nsswitch.conf"; then
    pass "a reinstall leaves the entry as it was"
  else
    fail "a reinstall changed nsswitch.conf: $(grep '^hosts:' "$root/etc/nsswitch.conf")"
  fi
else
  fail "the package has no /usr/lib/talvo/nsswitch-entry"
fi

# --- purge ------------------------------------------------------------------
listing() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/log \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
    -o -path /root/.local \) -prune -o -print | sort
}
purge_and_check() {
  apt_in_root purge talvo || { tail -n 20 "$work/apt.log"; fail "apt purge talvo"; return; }
  if cmp -s "$work/nsswitch.before" "$root/etc/nsswitch.conf"; then
    pass "after apt purge nsswitch.conf is as it was"
  else
    fail "apt purge changed nsswitch.conf"
    diff "$work/nsswitch.before" "$root/etc/nsswitch.conf" || true
  fi
  local left=0
  while read -r path; do
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then
      fail "$path is left after apt purge"
      left=1
    fi
  done < <(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sed 's/^\.//'
           printf '%s\n' /usr/lib/talvo /var/lib/talvo-powershell /etc/xdg/autostart/talvo.desktop /run/talvo)
  [ "$left" = 1 ] || pass "the package's files and the programs' system files are gone"
}
purge_and_check
listing >"$work/after-first-purge"

# Again, now with what the programs make outside the package: the rule
# table (the installed stand-in), the machine-wide autostart entry and the
# service's socket folder (as the program and the service write them), and
# a user's data folder, which stays (the home folder is left out of the
# comparison: it is the user's).
apt_in_root install "./$deb_name" || fail "apt install after a purge"
standin "$inner" || fail "the stand-in PowerShell after a reinstall"
in_root sh -c 'mkdir -p /etc/xdg/autostart /run/talvo /root/.local/share/app.talvo.desktop &&
  printf "[Desktop Entry]\nType=Application\nExec=\"/usr/lib/talvo/talvo\" --minimized\n" \
    >/etc/xdg/autostart/talvo.desktop && echo "{}" >/root/.local/share/app.talvo.desktop/session.json'
purge_and_check
listing >"$work/after-second-purge"
if diff -u "$work/after-first-purge" "$work/after-second-purge" >"$work/left"; then
  pass "apt purge leaves nothing behind"
else
  fail "apt purge left files behind:"
  grep '^+/' "$work/left" || true
fi
if [ -f "$root/root/.local/share/app.talvo.desktop/session.json" ]; then
  pass "the user's data folder stays"
else
  fail "apt purge removed the user's data folder"
fi

if [ "$failures" -ne 0 ]; then
  echo "package: $failures checks failed"
  exit 1
fi
echo "package: all checks passed"
