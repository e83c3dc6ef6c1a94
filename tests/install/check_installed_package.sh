#!/usr/bin/env bash
# Installs a finished build into a fresh prefix and builds the consumer
# project against that prefix only, twice: through find_package(orv CONFIG)
# and through `pkg-config --static` (orv, and orv-client for the library docs'
# example). The signing consumer must print OK; the example, built from the
# installed headers, must recognise its photos from a file, from memory and
# from several threads against the local stand-in
# (tests/examples/check_recognize_example.py). A program that uses orv alone
# must configure, build and run with libcurl hidden from CMake, and the
# installed orv-plate-batch must name the release.
#
# The CTest registration beside this file passes the build's settings in the
# environment: ORV_CMAKE, ORV_BUILD_DIR, ORV_CONFIG, ORV_SOURCE_DIR,
# ORV_WORK_DIR, ORV_EXPECTED_VERSION, ORV_LIBDIR, ORV_GENERATOR,
# ORV_BUILD_TYPE, ORV_CXX_COMPILER, ORV_CXX_FLAGS, ORV_EXE_LINKER_FLAGS,
# ORV_WARNINGS_AS_ERRORS, ORV_PKG_CONFIG and ORV_PYTHON. The consumers are compiled with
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
               ORV_LIBDIR ORV_GENERATOR ORV_CXX_COMPILER ORV_PYTHON; do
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

# The library docs' example, built against the installed package only.
example_source=$ORV_SOURCE_DIR/examples/recognize.cpp
check_example() {
  run "$ORV_PYTHON" "$ORV_SOURCE_DIR/tests/examples/check_recognize_example.py" "$1"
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
# A directory that was there before the install stays after the uninstall;
# every one the install made goes.
mkdir -p "$prefix/share/doc"

install_command=("$ORV_CMAKE" --install "$ORV_BUILD_DIR" --prefix "$prefix")
if [[ -n ${ORV_CONFIG:-} ]]; then
  install_command+=(--config "$ORV_CONFIG")
fi
run "${install_command[@]}"

package_files=(
  "$prefix/include/orv/orv.h"
  "$prefix/include/orv/version.h"
  "$prefix/include/orv/client.h"
  "$prefix/$ORV_LIBDIR/liborv.a"
  "$prefix/$ORV_LIBDIR/liborv-client.a"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvConfig.cmake"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvConfigVersion.cmake"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvTargets.cmake"
  "$prefix/$ORV_LIBDIR/cmake/orv/orvClientTargets.cmake"
  "$prefix/$ORV_LIBDIR/pkgconfig/orv.pc"
  "$prefix/$ORV_LIBDIR/pkgconfig/orv-client.pc"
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
# bash-completion loads a command's completion from a file of the command's
# name in share/bash-completion/completions.
for tool in orv-plate orv-plate-batch orv-sign orv-token; do
  completion=$prefix/share/bash-completion/completions/$tool
  [[ -f $completion ]] || fail "the install left out the bash completion $completion"
  grep -q "^complete .* $tool\$" "$completion" || fail "$completion does not complete $tool"
done
# The public headers and nothing else: the engine's inner headers in
# orv-client/src belong to this tree, and a program that included one would
# break with the next release.
expected_headers=$(cd "$ORV_SOURCE_DIR" && { ls -1 orv/include/orv; ls -1 orv-client/include/orv; echo version.h; } | sort)
installed_headers=$(cd "$prefix/include" && find . -type f | sed 's|^\./orv/||' | sort)
[[ $installed_headers == "$expected_headers" ]] ||
  fail "the installed headers are not the public ones: $(tr '\n' ' ' <<<"$installed_headers")"
# A package file that points back into the source or build tree works on
# this machine and nowhere else, so the consumers below would not notice it.
for file in "$prefix/$ORV_LIBDIR"/cmake/orv/*.cmake "$prefix/$ORV_LIBDIR"/pkgconfig/orv*.pc; do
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

# orv::orv's exported target must not hand libcurl to consumers; only
# orv::client's may.
if grep -q 'CURL' "$prefix/$ORV_LIBDIR"/cmake/orv/orvTargets*.cmake; then
  fail "the installed orv::orv target asks for libcurl"
fi

# configure_consumer DIR ARGUMENTS...: the consumer project against the
# prefix only, with the package registry off so that nothing else can supply
# orv. Its output stays in $log.
configure_consumer() {
  local build=$1
  shift
  "$ORV_CMAKE" -S "$here/consumer" -B "$build" -G "$ORV_GENERATOR" \
    "-DCMAKE_BUILD_TYPE=${ORV_BUILD_TYPE:-}" \
    "-DCMAKE_CXX_COMPILER=$ORV_CXX_COMPILER" \
    "-DCMAKE_CXX_FLAGS=${ORV_CXX_FLAGS:-}" \
    "-DCMAKE_EXE_LINKER_FLAGS=${ORV_EXE_LINKER_FLAGS:-}" \
    "-DCMAKE_COMPILE_WARNING_AS_ERROR=$warnings_as_errors" \
    "-DCMAKE_PREFIX_PATH=$prefix" \
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
    "-DORV_EXPECTED_VERSION=$ORV_EXPECTED_VERSION" \
    "-DORV_EXAMPLE_SOURCE=$example_source" "$@" >"$log" 2>&1
}
built_program() { find "$1" -type f -name "$2" -perm -u+x | head -n 1; }

# Through find_package(orv COMPONENTS client): both libraries.
cmake_consumer=$work/cmake-consumer
configure_consumer "$cmake_consumer" -DORV_CONSUMER_USES=client || { cat "$log" >&2; fail "the client consumer does not configure"; }
found_in=$(sed -n 's/^orv_DIR:PATH=//p' "$cmake_consumer/CMakeCache.txt")
[[ $found_in == "$prefix/"* ]] || fail "find_package took orv from '$found_in', not from $prefix"
run "$ORV_CMAKE" --build "$cmake_consumer"
expect_ok "$(built_program "$cmake_consumer" orv_consumer)"
check_example "$(built_program "$cmake_consumer" recognize)"

# A program that uses orv alone, on a machine without libcurl's development
# files (CMake is told not to find them): find_package(orv) still succeeds,
# leaves orv::client undefined, and the program builds and runs.
orv_only_consumer=$work/cmake-consumer-without-libcurl
configure_consumer "$orv_only_consumer" -DORV_CONSUMER_USES=orv -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON ||
  { cat "$log" >&2; fail "find_package(orv) fails when libcurl's development files are missing"; }
grep -q 'orv::client is not defined' "$log" || fail "find_package(orv) defined orv::client without libcurl"
run "$ORV_CMAKE" --build "$orv_only_consumer"
expect_ok "$(built_program "$orv_only_consumer" orv_consumer)"
# Asking for orv::client there is refused, naming what to install.
if configure_consumer "$work/cmake-consumer-client-without-libcurl" -DORV_CONSUMER_USES=client \
     -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON; then
  fail "find_package(orv COMPONENTS client) succeeded without libcurl"
fi
grep -q 'libcurl4-openssl-dev' "$log" || { cat "$log" >&2; fail "the refusal of orv::client does not say what to install"; }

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

client_version=$("$ORV_PKG_CONFIG" --modversion orv-client) || fail "pkg-config does not find orv-client.pc"
[[ $client_version == "$ORV_EXPECTED_VERSION" ]] ||
  fail "orv-client.pc names version '$client_version', not $ORV_EXPECTED_VERSION"
client_static_flags=$("$ORV_PKG_CONFIG" --libs --static orv-client) || fail "pkg-config --libs --static orv-client failed"
# A static archive must come before the archives it calls.
[[ " $client_static_flags " == *" -lorv-client "*" -lorv "* &&
   " $client_static_flags " == *" -lcurl "* && " $client_static_flags " == *" -lcrypto "* ]] ||
  fail "pkg-config --libs --static orv-client does not name orv-client before orv, libcurl and libcrypto: $client_static_flags"
read -ra client_flags <<<"$("$ORV_PKG_CONFIG" --cflags --libs --static orv-client)"
run "$ORV_CXX_COMPILER" "${compile_flags[@]}" "$example_source" -o "$work/pkg-config-recognize" \
  "${client_flags[@]}" "${linker_flags[@]}"
check_example "$work/pkg-config-recognize"

# Uninstalling takes back exactly what the install put in place.
run "$ORV_CMAKE" --build "$ORV_BUILD_DIR" --target uninstall
left=$(find "$prefix" -type f -o -type l)
[[ -z $left ]] || fail "the uninstall target left these files behind: $left"
left=$(find "$prefix" -mindepth 1 -not -path "$prefix/share" -not -path "$prefix/share/doc")
[[ -z $left ]] || fail "the uninstall target left these directories it made: $left"
[[ -d $prefix/share/doc ]] || fail "the uninstall target removed $prefix/share/doc, which was there before"

echo "installed orv $ORV_EXPECTED_VERSION: through find_package and pkg-config --static, the orv consumer printed OK and the example recognised its photos; orv alone needs no libcurl; uninstall removed every file and every directory it made"
