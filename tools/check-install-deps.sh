#!/usr/bin/env bash
# Runs install-deps.sh (the path given) against stand-ins for dpkg,
# dpkg-query and apt-get that say every package is missing: apt-get's
# chatter must land in the log, one line on standard output naming it, and
# a failed install must show the log's end and where the whole log is.
set -euo pipefail
script=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/dpkg" <<'END'
#!/bin/sh
[ "$1" = --print-architecture ] && echo amd64
exit 0
END
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
cat >"$fake/apt-get" <<'END'
#!/bin/sh
for i in $(seq 300); do echo "Unpacking package $i ..."; done
[ -z "$FAKE_APT_FAILS" ] || { echo "E: Unable to locate package" >&2; exit 100; }
END
chmod +x "$fake"/*
fail() { echo "check-install-deps: $*" >&2; exit 1; }

out=$(PATH="$fake:$PATH" INSTALL_DEPS_LOG="$fake/log" bash "$script" build 2>&1)
[[ $(wc -l <<<"$out") -eq 1 && $out == "installing with apt-get: "*"(log: $fake/log)" ]] ||
  fail "expected one line naming the log, got: $out"
grep -q "Unpacking package 300" "$fake/log" || fail "apt-get's output is not in the log"

if out=$(PATH="$fake:$PATH" INSTALL_DEPS_LOG="$fake/log" FAKE_APT_FAILS=1 bash "$script" build 2>&1); then
  fail "a failed install passed"
fi
grep -q "E: Unable to locate package" <<<"$out" || fail "a failure does not show the log's end: $out"
grep -q "FAILED: installing .*(the whole log: $fake/log)" <<<"$out" || fail "a failure does not name the log: $out"
echo "install-deps: quiet, logged"
