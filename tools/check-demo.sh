#!/usr/bin/env bash
# check-demo.sh README GAPSEEK ZEROFIT: runs the demo's transcript with these
# programs and fails unless it is, byte for byte, the fenced block that
# README sets between the lines <!-- demo transcript --> and
# <!-- end of demo transcript -->.
set -euo pipefail
(($# == 3)) || { echo "usage: check-demo.sh README GAPSEEK ZEROFIT" >&2; exit 2; }
readme=$1 gapseek=$2 zerofit=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The block's lines without its fences; nothing at all unless the markers
# hold exactly one fenced block.
awk '$0 == "<!-- demo transcript -->" { inside = 1; n = 0; next }
     $0 == "<!-- end of demo transcript -->" && inside {
       inside = 0
       if (n >= 2 && lines[1] ~ /^```/ && lines[n] == "```") {
         for (i = 2; i < n; i++) print lines[i]
         found++
       }
     }
     inside { lines[++n] = $0 }
     END { exit found == 1 ? 0 : 1 }' "$readme" >"$tmp/readme" ||
  { echo "$readme: no fenced block between <!-- demo transcript --> and <!-- end of demo transcript -->" >&2; exit 1; }

bash "$(dirname "$0")/demo.sh" --transcript-only "$gapseek" "$zerofit" >"$tmp/demo" 2>&1 ||
  { cat "$tmp/demo"; echo "the demo failed" >&2; exit 1; }
if ! cmp -s "$tmp/readme" "$tmp/demo"; then
  diff -u --label "$readme" --label "tools/demo.sh --transcript-only" "$tmp/readme" "$tmp/demo" || true
  echo "$readme's demo transcript differs from what the demo prints (above, - is $readme)" >&2
  exit 1
fi
