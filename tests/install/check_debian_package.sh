#!/usr/bin/env bash
# Makes the Debian packages from a finished build with cpack, then checks
# what a Debian user meets: the run-time libraries are dependencies, the
# files sit where Debian keeps them, and the clients run from the package's
# own tree. Installing it system-wide is scripts/check-fresh-debian's part.
#
#   check_debian_package.sh CPACK BUILD_DIR WORK_DIR VERSION
set -euo pipefail

cpack=$1
build_dir=$2
work=$3
version=$4
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "check_debian_package: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
fi

clients=$(compgen -G "$work/orv-plate_${version}-*.deb" | head -n 1) || fail "no orv-plate_${version}-*.deb was made"
library=$(compgen -G "$work/liborv-dev_${version}-*.deb" | head -n 1) || fail "no liborv-dev_${version}-*.deb was made"

field() { dpkg-deb --field "$1" "$2"; }

depends=$(field "$clients" Depends)
for needed in libcurl4 libsimdjson14 libsqlite3-0 libssl3 libc6 libstdc++6; do
  [[ ", $depends" == *", $needed "* || ", $depends," == *", $needed,"* ]] ||
    fail "orv-plate does not depend on $needed: Depends: $depends"
done
# orv needs libcrypto's development files, orv::client libcurl's too.
library_depends=$(field "$library" Depends)
for needed in libssl-dev libcurl4-openssl-dev libsimdjson-dev; do
  [[ ", $library_depends," == *", $needed"[\ ,]* ]] ||
    fail "liborv-dev does not depend on $needed: Depends: $library_depends"
done
# SQLite is the batch tool's alone: the libraries do not need it.
[[ $library_depends != *sqlite* ]] || fail "liborv-dev depends on SQLite: Depends: $library_depends"

contents() { dpkg-deb --contents "$1" | awk '{ print $NF }'; }
client_files=$(contents "$clients")
for path in ./usr/bin/orv-plate ./usr/bin/orv-plate-batch ./usr/bin/orv-sign ./usr/bin/orv-token \
            ./usr/share/man/man1/orv-plate.1.gz ./usr/share/man/man1/orv-plate-batch.1.gz \
            ./usr/share/man/man1/orv-sign.1.gz ./usr/share/man/man1/orv-token.1.gz \
            ./usr/share/bash-completion/completions/orv-plate \
            ./usr/share/bash-completion/completions/orv-plate-batch \
            ./usr/share/bash-completion/completions/orv-sign \
            ./usr/share/bash-completion/completions/orv-token \
            ./usr/share/doc/orv-plate/copyright \
            ./usr/share/doc/orv-plate/examples/orv-plate-batch-follow.service \
            ./usr/share/doc/orv-plate/examples/orv-plate-batch-fleet.service \
            ./usr/share/doc/orv-plate/examples/orv-plate-batch-fleet.yaml; do
  grep -qxF "$path" <<<"$client_files" || fail "orv-plate lacks $path"
done
library_files=$(contents "$library")
for path in ./usr/include/orv/orv.h ./usr/include/orv/client.h ./usr/lib/liborv.a \
            ./usr/lib/liborv-client.a ./usr/lib/pkgconfig/orv.pc ./usr/lib/pkgconfig/orv-client.pc \
            ./usr/lib/cmake/orv/orvConfig.cmake ./usr/lib/cmake/orv/orvClientTargets.cmake \
            ./usr/share/doc/liborv-dev/copyright; do
  grep -qxF "$path" <<<"$library_files" || fail "liborv-dev lacks $path"
done
# The engine's inner headers stay in the source tree.
for header in "$source_dir"/orv-client/src/*/*.h; do
  if grep -q "/$(basename "$header")\$" <<<"$library_files"; then
    fail "liborv-dev ships the inner header $(basename "$header")"
  fi
done
# Two packages that ship the same path cannot be installed together.
shared=$(comm -12 <(grep -v '/$' <<<"$client_files" | sort) <(grep -v '/$' <<<"$library_files" | sort))
[[ -z $shared ]] || fail "both packages ship: $shared"

tree=$work/unpacked
dpkg-deb --extract "$clients" "$tree"
grep -q 'MIT License' "$tree/usr/share/doc/orv-plate/copyright" || fail "the copyright file is not the MIT licence"

usage_status=0
usage=$("$tree/usr/bin/orv-plate") || usage_status=$?
[[ $usage_status -eq 1 && $usage == "用法: "*"/usr/bin/orv-plate 车牌图片路径" ]] ||
  fail "the packaged orv-plate without an argument printed '$usage' with status $usage_status"
batch_version=$("$tree/usr/bin/orv-plate-batch" --version) || fail "the packaged orv-plate-batch --version failed"
[[ $batch_version == "orv-plate-batch $version" ]] ||
  fail "the packaged orv-plate-batch --version printed '$batch_version'"
help=$("$tree/usr/bin/orv-sign" --help) || fail "the packaged orv-sign --help failed"
[[ $help == "usage: orv-sign "* ]] || fail "the packaged orv-sign --help printed '$help'"
# What bends the batch tool for the tests is compiled into their build only.
! grep -q ORV_BATCH_TEST_ "$tree/usr/bin/orv-plate-batch" || fail "the packaged orv-plate-batch holds a test hook"
[[ ! -e $tree/usr/bin/orv-plate-batch-for-tests ]] || fail "the package ships orv-plate-batch-for-tests"
token_version=$("$tree/usr/bin/orv-token" --version) || fail "the packaged orv-token --version failed"
[[ $token_version == "orv-token $version" ]] || fail "the packaged orv-token --version printed '$token_version'"

for page in orv-plate.1.gz orv-plate-batch.1.gz orv-sign.1.gz orv-token.1.gz; do
  warnings=$(gzip -dc "$tree/usr/share/man/man1/$page" | groff -ww -z -man 2>&1) ||
    fail "the packaged $page does not format"
  [[ -z $warnings ]] || fail "groff warns about the packaged $page: $warnings"
done

echo "orv-plate and liborv-dev $version: dependencies, files and the packaged clients are as expected"
