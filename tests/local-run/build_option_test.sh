#!/usr/bin/env bash
# The build option that makes a local run's program: it takes a loopback
# host and one PEM certificate only, and compiles exactly that certificate
# in; without it nothing is compiled in. Then the shipped program of this
# build: no authority in it, the compiled-in base address, and none of the
# test variant's inputs.
#   build_option_test.sh SOURCE CMAKE PROGRAM SERVICE_BASE
set -euo pipefail
source=$1 cmake=$2 program=$3 base=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
  -out "$work/ca.pem" -days 1 -subj /CN=probe 2>/dev/null
printf 'not a certificate\n' >"$work/text.pem"
cat "$work/ca.pem" "$work/ca.pem" >"$work/two.pem"

# host, certificate file, expected outcome (ok or the refusal's words)
cases=(
  "127.0.39.10|$work/ca.pem|ok"
  "tlvapi.test|$work/ca.pem|for a service on loopback only"
  "127.0.0.1.example|$work/ca.pem|for a service on loopback only"
  "127.0.39.10|$work/text.pem|is not one PEM certificate"
  "127.0.39.10|$work/two.pem|is not one PEM certificate"
  "tlvapi.test||ok"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r host ca want <<<"$c"
  n=$((n + 1))
  out=$work/b$n
  args=(-S "$source/tests/local-run/probe" -B "$out" -DTALVO_SOURCE="$source" -DTALVO_SERVICE_HOST="$host")
  [ -z "$ca" ] || args+=(-DTALVO_LOCAL_SERVICE_CA="$ca")
  if "$cmake" "${args[@]}" >"$work/log$n" 2>&1; then
    [ "$want" = ok ] || { fail "$host $ca: accepted, expected \"$want\""; continue; }
    header=$out/common/generated/common/local_service.h
    compiled=$(<"$header")
    compiled=${compiled#*R\"talvo-pem(}
    compiled=${compiled%%)talvo-pem\"*}
    compiled=${compiled%$'\n'}
    if [ -n "$ca" ]; then
      [ "$compiled" = "$(cat "$ca")" ] || fail "$host: the header does not hold exactly $ca"
    else
      [ -z "$compiled" ] || fail "$host without a certificate: something was compiled in"
    fi
    grep -qF "\"https://$host:8443\"" "$out/common/generated/common/service_base.h" ||
      fail "$host: the base address is not https://$host:8443"
  else
    if [ "$want" = ok ]; then
      fail "$host $ca: refused"
      sed 's/^/  | /' "$work/log$n"
    elif ! grep -qF "$want" "$work/log$n"; then
      fail "$host $ca: refused, but not with \"$want\""
    fi
  fi
done

# The shipped program of this build.
if grep -qaF -- '-----BEGIN CERTIFICATE-----' "$program"; then
  fail "$program has a certificate compiled in"
fi
grep -qaF -- "$base" "$program" || fail "$program does not hold its base address $base"
for input in TALVO_TEST_SERVICE_BASE TALVO_TEST_CA_FILE TALVO_AUTOMATION_SOCKET; do
  if grep -qaF -- "$input" "$program"; then fail "$program reads $input"; fi
done

if [ "$failures" = 0 ]; then echo "build option and shipped program: as they must be"; fi
[ "$failures" = 0 ]
