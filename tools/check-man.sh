#!/usr/bin/env bash
# Renders each manual page given with groff and fails on any warning.
set -euo pipefail
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [[ -n $warnings ]]; then
    echo "$page: $warnings"
    exit 1
  fi
done
