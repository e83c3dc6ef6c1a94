#!/usr/bin/env bash
# Holds each bash completion to its tool's own help. For every built TOOL it
# sources COMPLETION_DIR/<tool> in a bash of its own, with nothing else
# loaded (no bash-completion package), and calls the function it registered
# as bash does on a TAB. Then:
#   - `tool -<TAB>` offers exactly the options the help lists, and
#     `tool --<TAB>` exactly the long ones (orv-plate takes none: its help is
#     the usage line it prints without an argument);
#   - after an option whose value the help calls FILE, DIR or PATH, file
#     names; after any other value (N, R, S), nothing;
#   - in place of an operand, file names for orv-plate and orv-plate-batch
#     (and - for standard input for the latter), nothing for the others.
#
#   check_completions.sh COMPLETION_DIR TOOL...
set -euo pipefail

completion_dir=$(cd "$1" && pwd)
shift

faults=0
fault() {
  echo "check_completions: $*" >&2
  faults=$((faults + 1))
}

# The names file completion must offer: a photo with a space in its name,
# an earlier run's output, a directory.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir "$fixture/photos"
touch "$fixture/car one.jpg" "$fixture/done.jsonl"
fixture_names=$(printf '%s\n' 'car one.jpg' done.jsonl photos)

# offered TOOL WORD...: what the completion offers, one a line and sorted,
# for the command line "TOOL WORD..." with the cursor at the end of the last
# WORD, run in the fixture directory.
offered() {
  (cd "$fixture" && bash --norc --noprofile -c '
    source "$1/$2" || exit 1
    spec=$(complete -p "$2") || exit 1
    [[ $spec =~ " -F "([^ ]+) ]] || exit 1
    COMP_WORDS=("${@:2}")
    COMP_CWORD=$(($# - 2))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "${BASH_REMATCH[1]}" "$2" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$completion_dir" "$@") | sort
}

# expect_offered WANTED TOOL WORD...: WANTED is one word a line.
expect_offered() {
  local wanted got
  wanted=$(sort <<<"$1")
  shift
  got=$(offered "$@") || { fault "'$*<TAB>': the completion did not load, or registered no function for $1"; return; }
  [[ $got == "$wanted" ]] ||
    fault "'$*<TAB>' offers what it should not: [$(comm -13 <(echo "$wanted") <(echo "$got") | tr '\n' ' ')]," \
      "and lacks: [$(comm -23 <(echo "$wanted") <(echo "$got") | tr '\n' ' ')]"
}

# The help as a user sees it, the tool run by its name alone so that no
# directory of the build shows in a usage line.
help_text() {
  local name=$1 tool=$2
  if [[ $name == orv-plate ]]; then
    PATH=$(dirname "$tool"):$PATH "$name" || true
  else
    PATH=$(dirname "$tool"):$PATH "$name" --help
  fi
}

for tool in "$@"; do
  name=$(basename "$tool")
  [[ -f $completion_dir/$name ]] || { fault "there is no completion for $name"; continue; }
  help=$(help_text "$name" "$tool") || { fault "$name --help failed"; continue; }

  # Options are words of a dash and a letter or digit, or two dashes and a
  # name, standing after a space, a bracket, a comma or a bar: "-j, --jobs N"
  # and "[--info] [--renew] | --forget" alike, never "orv-plate" or "- for".
  listed=$(grep -oE '(^|[][ ,|])--?[[:alnum:]][[:alnum:]-]*' <<<"$help" | sed -E 's/^[][ ,|]//' | sort -u) || true
  expect_offered "$listed" "$name" -
  expect_offered "$(grep -e '^--' <<<"$listed" || true)" "$name" --

  # "  -j, --jobs N   text": the value's name decides what completes after
  # either spelling.
  while IFS= read -r line; do
    [[ $line =~ ^\ +(-[[:alnum:]],\ )?(--[[:alnum:]-]+)\ ([A-Z]+)(\ |$) ]] || continue
    value=${BASH_REMATCH[3]}
    spellings=("${BASH_REMATCH[2]}")
    [[ -z ${BASH_REMATCH[1]} ]] || spellings+=("${BASH_REMATCH[1]%, }")
    for option in "${spellings[@]}"; do
      case $value in
        FILE | DIR | PATH)
          expect_offered "$fixture_names" "$name" "$option" ''
          expect_offered done.jsonl "$name" "$option" do ;;
        *) expect_offered '' "$name" "$option" '' ;;
      esac
    done
  done <<<"$help"

  case $name in
    orv-plate)
      expect_offered "$fixture_names" "$name" ''
      expect_offered 'car one.jpg' "$name" c
      expect_offered '' "$name" 'car one.jpg' '' ;;
    orv-plate-batch)
      expect_offered "$fixture_names"$'\n-' "$name" ''
      expect_offered photos "$name" --quiet ph
      # Options may follow a PATH, but not a "--".
      expect_offered "$(grep -e '^--' <<<"$listed")" "$name" photos --
      expect_offered '' "$name" -- -- ;;
    orv-sign)
      expect_offered '' "$name" ''
      # --explain counts only as the first argument.
      expect_offered '' "$name" --explain -- ;;
    *)
      expect_offered '' "$name" '' ;;
  esac
done

if ((faults > 0)); then
  echo "check_completions: $faults fault(s)" >&2
  exit 1
fi
echo "bash completions of $(for tool in "$@"; do basename "$tool"; done | tr '\n' ' ')- the options each help lists, file names where a file or directory goes, nothing for numbers"
