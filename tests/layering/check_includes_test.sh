#!/usr/bin/env bash
# The layering check passes a tree whose includes point down and fails one
# with a single include that points up.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/core" "$tree/src/http" "$tree/src/app" "$tree/platform"
echo '#include "platform/fd.h"' > "$tree/src/core/state.h"
echo '#include "src/core/state.h"' > "$tree/src/http/api.h"
echo '#include "src/http/api.h"' > "$tree/src/app/setup.cpp"
echo '#pragma once' > "$tree/platform/fd.h"
"$check" "$tree" >/dev/null || { echo "a downward tree was refused"; exit 1; }
echo '#include "src/app/setup.h"' >> "$tree/src/http/api.h"
if out=$("$check" "$tree" 2>&1); then
  echo "an upward include passed"; exit 1
fi
grep -q 'src/http/api.h: includes "src/app/setup.h"' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
echo '#include "src/http/api.h"' > "$tree/platform/fd.h"
sed -i '$d' "$tree/src/http/api.h"
if "$check" "$tree" >/dev/null 2>&1; then echo "platform reaching into src passed"; exit 1; fi
echo "layering check: ok"
