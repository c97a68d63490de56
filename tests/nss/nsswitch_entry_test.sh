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
check "no hosts line: glibc's default sources, after ours" \
  'passwd: files\n' \
  "passwd: files\nhosts: $e dns [!UNAVAIL=return] files\n" \
  'passwd: files\nhosts: dns [!UNAVAIL=return] files\n'
check "no final line feed and no hosts line" \
  'passwd: files' \
  "passwd: files\nhosts: $e dns [!UNAVAIL=return] files\n" \
  'passwd: files\nhosts: dns [!UNAVAIL=return] files\n'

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
