#!/usr/bin/env bash
# Installs a finished build into a fresh prefix and builds the consumer
# project against that prefix only, twice: through find_package(orv CONFIG)
# and through `pkg-config --static orv`. Each consumer must print OK, and
# the installed orv-plate-batch must name the release.
#
# The CTest registration beside this file passes the build's settings in the
# environment: ORV_CMAKE, ORV_BUILD_DIR, ORV_CONFIG, ORV_SOURCE_DIR,
# ORV_WORK_DIR, ORV_EXPECTED_VERSION, ORV_LIBDIR, ORV_GENERATOR,
# ORV_BUILD_TYPE, ORV_CXX_COMPILER, ORV_CXX_FLAGS, ORV_EXE_LINKER_FLAGS,
# ORV_WARNINGS_AS_ERRORS and ORV_PKG_CONFIG. The consumers are compiled with
# the build's own compiler and flags: a library built with sanitizers links
# only into a program built with them.
#
# Then it removes the install again through the "uninstall" target and
# checks that no file is left.
#
# Exit status: 0 when both consumers ran, 1 on a fault. A consumer that does
# not link is a fault, never a skip: it is what a user of the library meets.
set -euo pipefail

for setting in ORV_CMAKE ORV_BUILD_DIR ORV_SOURCE_DIR ORV_WORK_DIR ORV_EXPECTED_VERSION \
               ORV_LIBDIR ORV_GENERATOR ORV_CXX_COMPILER; do
  if [[ -z ${!setting:-} ]]; then
    echo "check_installed_package: $setting is not set" >&2
    exit 1
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
work=$ORV_WORK_DIR
prefix=$work/prefix
log=$work/step.log

fail() {
  echo "check_installed_package: $*" >&2
  exit 1
}

# Runs one step quietly and shows its output only when it fails.
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "this step failed: $*"
  fi
}

expect_ok() {
  local output
  output=$("$1") || fail "$1 exited with status $?"
  [[ $output == OK ]] || fail "$1 printed '$output' instead of OK"
}

read -ra cxx_flags <<<"${ORV_CXX_FLAGS:-}"
read -ra linker_flags <<<"${ORV_EXE_LINKER_FLAGS:-}"
warnings_as_errors=${ORV_WARNINGS_AS_ERRORS:-0}

rm -rf "$work"
mkdir -p "$work"

install_command=("$ORV_CMAKE" --install "$ORV_BUILD_DIR" --prefix "$prefix")
if [[ -n ${ORV_CONFIG:-} ]]; then
  install_command+=(--config "$ORV_CONFIG")
fi
run "${install_command[@]}"

package_files=(
  "$prefix/include/orv/orv.h"
  "$prefix/include/orv/version.h"
  "$prefix/$ORV_LIBDIR/liborv.a"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvConfig.cmake"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvConfigVersion.cmake"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvTargets.cmake"
  "$prefix/$ORV_LIBDIR/pkgconfig/orv.pc"
  "$prefix/bin/orv-plate"
  "$prefix/bin/orv-plate-batch"
  "$prefix/bin/orv-sign"
  "$prefix/bin/orv-token"
  "$prefix/share/doc/orv-plate/copyright"
  "$prefix/share/doc/liborv-dev/copyright"
)
for file in "${package_files[@]}"; do
  [[ -f $file ]] || fail "the install left out $file"
done
for page in orv-plate.1 orv-plate-batch.1 orv-sign.1 orv-token.1; do
  compgen -G "$prefix/share/man/man1/$page*" >/dev/null || fail "the install left out the manual page $page"
done
# A package file that points back into the source or build tree works on
# this machine and nowhere else, so the consumers below would not notice it.
for file in "$prefix/$ORV_LIBDIR"/cmake/orv/*.cmake "$prefix/$ORV_LIBDIR/pkgconfig/orv.pc"; do
  if grep -qF -e "$ORV_SOURCE_DIR" -e "$ORV_BUILD_DIR" "$file"; then
    fail "$file refers to the source or build tree"
  fi
done

# The installed client must run from the prefix, away from the build tree.
batch_version=$("$prefix/bin/orv-plate-batch" --version) || fail "the installed orv-plate-batch --version failed"
[[ $batch_version == "orv-plate-batch $ORV_EXPECTED_VERSION" ]] ||
  fail "the installed orv-plate-batch --version printed '$batch_version'"

token_version=$("$prefix/bin/orv-token" --version) || fail "the installed orv-token --version failed"
[[ $token_version == "orv-token $ORV_EXPECTED_VERSION" ]] ||
  fail "the installed orv-token --version printed '$token_version'"

# The exported target must not hand libcurl to consumers either.
if grep -q 'CURL' "$prefix/$ORV_LIBDIR/cmake/orv/orvTargets.cmake" "$prefix/$ORV_LIBDIR/cmake/orv/orvConfig.cmake"; then
  fail "the installed CMake package still asks for libcurl"
fi

# Through find_package, with the package registry off so that only the
# prefix can supply orv.
cmake_consumer=$work/cmake-consumer
run "$ORV_CMAKE" -S "$here/consumer" -B "$cmake_consumer" -G "$ORV_GENERATOR" \
  "-DCMAKE_BUILD_TYPE=${ORV_BUILD_TYPE:-}" \
  "-DCMAKE_CXX_COMPILER=$ORV_CXX_COMPILER" \
  "-DCMAKE_CXX_FLAGS=${ORV_CXX_FLAGS:-}" \
  "-DCMAKE_EXE_LINKER_FLAGS=${ORV_EXE_LINKER_FLAGS:-}" \
  "-DCMAKE_COMPILE_WARNING_AS_ERROR=$warnings_as_errors" \
  "-DCMAKE_PREFIX_PATH=$prefix" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  "-DORV_EXPECTED_VERSION=$ORV_EXPECTED_VERSION"
found_in=$(sed -n 's/^orv_DIR:PATH=//p' "$cmake_consumer/CMakeCache.txt")
[[ $found_in == "$prefix/"* ]] || fail "find_package took orv from '$found_in', not from $prefix"
run "$ORV_CMAKE" --build "$cmake_consumer"
expect_ok "$(find "$cmake_consumer" -type f -name orv_consumer -perm -u+x | head -n 1)"

run "$ORV_CMAKE" -S "$here/version_check" -B "$work/version-check" -G "$ORV_GENERATOR" \
  "-DCMAKE_CXX_COMPILER=$ORV_CXX_COMPILER" \
  "-DORV_PREFIX=$prefix" \
  "-DORV_EXPECTED_VERSION=$ORV_EXPECTED_VERSION"

# Through pkg-config, compiling and linking by hand as a Makefile would.
[[ -n ${ORV_PKG_CONFIG:-} ]] || fail "pkg-config was not found when the tests were configured"
export PKG_CONFIG_PATH=$prefix/$ORV_LIBDIR/pkgconfig
pkg_config_version=$("$ORV_PKG_CONFIG" --modversion orv) || fail "pkg-config does not find orv.pc"
[[ $pkg_config_version == "$ORV_EXPECTED_VERSION" ]] ||
  fail "orv.pc names version '$pkg_config_version', not $ORV_EXPECTED_VERSION"

# The library calls libcrypto only, so its static link flags must name
# nothing of libcurl's: each library named there is one more development
# package every consumer has to install.
static_flags=$("$ORV_PKG_CONFIG" --libs --static orv) || fail "pkg-config --libs --static orv failed"
if [[ " $static_flags " == *" -lcurl "* ]]; then
  fail "pkg-config --libs --static orv names libcurl: $static_flags"
fi

compile_flags=("${cxx_flags[@]}" -std=c++20)
if [[ $warnings_as_errors == 1 ]]; then
  compile_flags+=(-Werror)
fi
read -ra orv_flags <<<"$("$ORV_PKG_CONFIG" --cflags --libs --static orv)"
run "$ORV_CXX_COMPILER" "${compile_flags[@]}" "-DORV_EXPECTED_VERSION=\"$ORV_EXPECTED_VERSION\"" \
  "$here/consumer/main.cpp" -o "$work/pkg-config-consumer" "${orv_flags[@]}" "${linker_flags[@]}"
expect_ok "$work/pkg-config-consumer"

# Uninstalling takes back exactly what the install put in place.
run "$ORV_CMAKE" --build "$ORV_BUILD_DIR" --target uninstall
left=$(find "$prefix" -type f -o -type l)
[[ -z $left ]] || fail "the uninstall target left these files behind: $left"

echo "installed orv $ORV_EXPECTED_VERSION: the find_package and the pkg-config --static consumer both printed OK; uninstall removed every file"
