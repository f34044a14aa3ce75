#!/usr/bin/env bash
# Builds the Debian package in build/pkg, as README.md says to, and checks it
# with lintian: an error fails, and every tag lintian gives is shown. The
# last line names the package and says what lintian found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh package
# The package's directories get the permissions the build makes them with.
umask 022
mkdir -p build
source tools/steps.sh
rm -f build/pkg/*.deb
package_build() {
  cmake -S . -B build/pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr &&
    cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
}
logged_build package package-build package_build
debs=(build/pkg/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || { echo "package: cpack made ${debs[*]}, not one .deb" >&2; exit 1; }
deb=${debs[0]}

version=$(dpkg-deb -f "$deb" Version)
latest=$(sed -n '1s/^crc-repair (\([^)]*\)).*/\1/p' packaging/changelog)
if [[ $latest != "$version" ]]; then
  echo "package: packaging/changelog's latest entry is for '$latest', the package is $version" >&2
  exit 1
fi

status=0
output=$(lintian --fail-on error "$deb" 2>&1) || status=$?
# lintian warns on standard error when run as root; that line is no tag.
tags=$(grep -v '^running with root privileges' <<<"$output" || true)
[[ -z $tags ]] || echo "$tags"
errors=$(grep -c '^E: ' <<<"$tags" || true)
warnings=$(grep -c '^W: ' <<<"$tags" || true)
if ((status != 0 || errors != 0)); then
  echo "package: $deb: lintian found $errors errors (status $status)" >&2
  exit 1
fi
echo "package: $deb, lintian: no errors, $warnings warnings"
