#!/bin/sh
# packaging/nsswitch-entry on a table of nsswitch.conf files: what `add`
# makes of each, that a second `add` changes nothing (not even the file's
# inode), and that `remove` gives the file back byte for byte. Inputs and
# expectations are printf %b texts.
set -eu
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
e='talvo [!UNAVAIL=return]'
added="dns [!UNAVAIL=return] files # added by talvo's package: there was no hosts line"

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

check() { # name, input, expected after add[, expected after remove]
  name=$1
  f=$dir/nsswitch.conf
  printf '%b' "$2" >"$f"
  chmod 0640 "$f"
  printf '%b' "$3" >"$dir/want"
  printf '%b' "${4-$2}" >"$dir/back"
  sh "$script" add "$f" || fail "$name: add failed"
  cmp -s "$f" "$dir/want" || fail "$name: add gave [$(cat "$f")], want [$(cat "$dir/want")]"
  [ "$(stat -c %a "$f")" = 640 ] || fail "$name: add changed the mode to $(stat -c %a "$f")"
  inode=$(stat -c %i "$f")
  sh "$script" add "$f" || fail "$name: second add failed"
  cmp -s "$f" "$dir/want" || fail "$name: a second add changed the file: [$(cat "$f")]"
  [ "$(stat -c %i "$f")" = "$inode" ] || fail "$name: a second add rewrote the file"
  sh "$script" remove "$f" || fail "$name: remove failed"
  cmp -s "$f" "$dir/back" || fail "$name: remove gave [$(cat "$f")], want [$(cat "$dir/back")]"
  sh "$script" remove "$f" || fail "$name: second remove failed"
  cmp -s "$f" "$dir/back" || fail "$name: a second remove changed the file"
}

check "plain dns" \
  'passwd:         files\nhosts:          files dns\nnetworks:       files\n' \
  "passwd:         files\nhosts:          files $e dns\nnetworks:       files\n"
check "Debian with mDNS" \
  'hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n' \
  "hosts:          files mdns4_minimal [NOTFOUND=return] $e dns myhostname\n"
check "systemd-resolved before dns" \
  'hosts: mymachines resolve [!UNAVAIL=return] files myhostname dns\n' \
  "hosts: mymachines $e resolve [!UNAVAIL=return] files myhostname dns\n"
check "neither resolve nor dns" \
  'hosts: files myhostname\n' \
  "hosts: files myhostname $e\n"
check "an empty hosts line" 'hosts:\n' "hosts: $e\n"
check "a comment after the sources" \
  'hosts: files # dns comes later\n' \
  "hosts: files $e # dns comes later\n"
check "names that only begin like dns" \
  'hosts: files dnsx [NOTFOUND=return] dns\n' \
  "hosts: files dnsx [NOTFOUND=return] $e dns\n"
check "tabs, an action with blanks, no final line feed" \
  'hosts:\tfiles [NOTFOUND=continue SUCCESS=return]\tdns' \
  "hosts:\tfiles [NOTFOUND=continue SUCCESS=return]\t$e dns"
check "carriage returns" \
  'passwd: files\r\nhosts: files\r\n' \
  "passwd: files\r\nhosts: files $e\r\n"
check "a commented hosts line is left alone" \
  '# hosts: files dns\n#hosts: dns\nhosts: files dns\n' \
  "# hosts: files dns\n#hosts: dns\nhosts: files $e dns\n"
check "no hosts line: glibc's default sources, after ours, and gone again" \
  'passwd: files\n' \
  "passwd: files\nhosts: $e $added\n"
# The line feed that add put after the last line stays: nothing tells
# that it was not there.
check "no final line feed and no hosts line" \
  'passwd: files' \
  "passwd: files\nhosts: $e $added\n" \
  'passwd: files\n'
check "an empty file" '' "hosts: $e $added\n"
check "a default line that is not ours stays" \
  'hosts: dns [!UNAVAIL=return] files\n' \
  "hosts: $e dns [!UNAVAIL=return] files\n"
check "HOSTS in capitals, as glibc reads it" \
  'passwd: files\nHOSTS: files dns\n' \
  "passwd: files\nHOSTS: files $e dns\n"
check "an action group closed before a comment's bracket" \
  'hosts: files [NOTFOUND=return] # [ not an action\n' \
  "hosts: files [NOTFOUND=return] $e # [ not an action\n"

# An entry put there by hand, with or without its action, at any place.
for line in "hosts: files talvo dns" "hosts: files talvo [!UNAVAIL=return] dns" \
  "hosts: files dns talvo" "hosts: talvo [NOTFOUND=return] [UNAVAIL=continue]  files"; do
  f=$dir/by-hand
  printf '%s\n' "$line" >"$f"
  sh "$script" add "$f"
  [ "$(cat "$f")" = "$line" ] || fail "add touched an entry by hand: [$line] -> [$(cat "$f")]"
  sh "$script" remove "$f"
  case "$(cat "$f")" in
    *talvo* | *UNAVAIL=continue* | *NOTFOUND=return*) fail "remove left [$(cat "$f")] of [$line]" ;;
  esac
done
printf 'hosts: files talvo dns\n' >"$dir/x"
sh "$script" remove "$dir/x"
[ "$(cat "$dir/x")" = "hosts: files dns" ] || fail "remove gave [$(cat "$dir/x")]"
printf 'hosts: files dns talvo\n' >"$dir/x"
sh "$script" remove "$dir/x"
[ "$(cat "$dir/x")" = "hosts: files dns" ] || fail "remove at the end gave [$(cat "$dir/x")]"

# A hosts line with an action group that is never closed: add fails and
# changes nothing (the entry would land inside the group, where neither
# glibc nor remove would see it as a source).
for text in 'hosts: files [NOTFOUND=return\n' 'hosts: files [NOTFOUND=return dns\n' \
  'passwd: files\nhosts: files dns [SUCCESS=return\n'; do
  f=$dir/unclosed
  printf '%b' "$text" >"$f"
  cp "$f" "$dir/unclosed.before"
  if sh "$script" add "$f" 2>"$dir/err"; then fail "add passed on [$text]"; fi
  cmp -s "$f" "$dir/unclosed.before" || fail "add changed [$text] to [$(cat "$f")]"
  grep -q 'never closed' "$dir/err" || fail "add did not say why for [$text]: $(cat "$dir/err")"
  sh "$script" remove "$f" || fail "remove failed on [$text]"
  cmp -s "$f" "$dir/unclosed.before" || fail "remove changed [$text] to [$(cat "$f")]"
done

# The new file is flushed to the disk before it replaces the old one, and
# the folder after: a sync of the test's own, first on the PATH, notes what
# it is given.
mkdir "$dir/bin" "$dir/etc"
printf '%s\n' '#!/bin/sh' \
  'for a in "$@"; do' \
  '  [ "$a" = -- ] && continue' \
  '  if [ -f "$a" ]; then echo "file $(tr "\\n" "|" <"$a")"; else echo "folder $a"; fi' \
  "done >>'$dir/synced'" >"$dir/bin/sync"
chmod +x "$dir/bin/sync"
printf 'hosts: files dns\n' >"$dir/etc/nsswitch.conf"
PATH="$dir/bin:$PATH" sh "$script" add "$dir/etc/nsswitch.conf"
want_synced="file hosts: files $e dns|
folder $dir/etc"
[ "$(cat "$dir/synced" 2>/dev/null)" = "$want_synced" ] ||
  fail "synced [$(cat "$dir/synced" 2>/dev/null)], want [$want_synced]"

# A symbolic link: the file it names changes, the link stays.
printf 'hosts: files dns\n' >"$dir/real"
ln -s real "$dir/link"
sh "$script" add "$dir/link"
[ -L "$dir/link" ] || fail "the link was replaced"
[ "$(cat "$dir/real")" = "hosts: files $e dns" ] || fail "through a link: [$(cat "$dir/real")]"

# Wrong use changes nothing and says so.
if sh "$script" frob "$dir/real" 2>/dev/null; then fail "an unknown action passed"; fi
if sh "$script" 2>/dev/null; then fail "no action passed"; fi
mkdir "$dir/adir"
if sh "$script" add "$dir/adir" 2>/dev/null; then fail "a folder passed"; fi
# No temporary file stays behind.
left=$(find "$dir" -name '.nsswitch.conf.talvo.*' | wc -l)
[ "$left" -eq 0 ] || fail "$left temporary files left"

if [ "$failures" -ne 0 ]; then
  echo "nsswitch-entry: $failures failures" >&2
  exit 1
fi
echo "nsswitch-entry: ok"
