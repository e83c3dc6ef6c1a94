#!/usr/bin/env bash
# Lints the configured manual pages with groff's every warning on and with
# mandoc's stricter checker, then renders each and checks that it has the
# sections a reader looks for.
#
#   check_man_pages.sh MAN_DIR PAGE...
set -euo pipefail

man_dir=$1
shift
status=0

fail() {
  echo "check_man_pages: $*" >&2
  status=1
}

for page in "$@"; do
  file=$man_dir/$page
  [[ -f $file ]] || { fail "$file is missing"; continue; }

  warnings=$(groff -ww -z -man "$file" 2>&1) || fail "groff could not format $page"
  [[ -z $warnings ]] || fail "groff warns about $page:"$'\n'"$warnings"
  warnings=$(mandoc -Tlint -W warning "$file" 2>&1) || fail "mandoc warns about $page:"$'\n'"$warnings"

  rendered=$(groff -man -Tutf8 -P-cbou "$file" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT OUTPUT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || fail "$page has no $section section"
  done
  # A page left unconfigured would show the placeholder instead of the release.
  if grep -q '@[A-Z_]*@' "$file"; then
    fail "$page still holds a placeholder: $(grep -o '@[A-Z_]*@' "$file" | head -n 1)"
  fi
done

exit "$status"
