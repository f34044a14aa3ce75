#!/usr/bin/env bash
# Renders each manual page given with groff and fails on any warning.
#   check-man.sh PAGE...              every page renders without a warning
#   check-man.sh --says PAGE PHRASE   the rendered page holds PHRASE (spaces
#                                     squeezed, as justification spreads them)
set -euo pipefail
if [[ ${1:-} == --says ]]; then
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$2" 2>/dev/null | tr -s ' \n' '  ')
  if [[ $text != *"$3"* ]]; then
    echo "$2 does not say: $3"
    exit 1
  fi
  exit 0
fi
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [[ -n $warnings ]]; then
    echo "$page: $warnings"
    exit 1
  fi
done
