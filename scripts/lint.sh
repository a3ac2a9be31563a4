#!/usr/bin/env bash
# Formatting and lint, on the files changed against main or on all of them.
#
#   scripts/lint.sh [--all] [--fix] [--base REF] [format] [tidy] [python]
#
#   format   clang-format on the C and C++ sources (.cpp, .h): no change wanted
#   tidy     clang-tidy on the C++ sources of the Linux build (needs
#            build/default configured: cmake --preset default; a changed
#            header is checked through the .cpp files beside it)
#   python   black (formatting) and flake8 (lint) on the Python files, with
#            the settings of pyproject.toml and .flake8
#
# Without a check named, all three. Files: those that differ from the merge
# base with main (REF with --base), committed or not, and new files not yet
# added; every tracked file with --all. --fix rewrites what clang-format and
# black would change instead of failing on it. Exit 0 when every check
# passed, 1 when one failed, 2 for a bad command line or a missing tool.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0 fix=0 base=main checks=()
while [ $# -gt 0 ]; do
  case "$1" in
    --all) all=1 ;;
    --fix) fix=1 ;;
    --base) base="${2:?--base needs a REF}"; shift ;;
    format | tidy | python) checks+=("$1") ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lint: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#checks[@]} -eq 0 ] && checks=(format tidy python)

# The files to look at, one per line, existing ones only.
if [ "$all" = 1 ]; then
  files=$(git ls-files -co --exclude-standard)
else
  if ! merge_base=$(git merge-base HEAD "$base" 2>/dev/null); then
    echo "lint: no merge base with '$base' (give --base REF, or --all)" >&2
    exit 2
  fi
  files=$( (git diff --name-only --diff-filter=d "$merge_base"; git ls-files -o --exclude-standard) | sort -u)
fi
pick() { echo "$files" | grep -E "$1" | while read -r f; do [ -f "$f" ] && echo "$f"; done || true; }

need() {
  command -v "$1" >/dev/null || { echo "lint: $1 is not installed (scripts/setup.sh test installs it)" >&2; exit 2; }
}

failed=0
for check in "${checks[@]}"; do
  case "$check" in
    format)
      sources=$(pick '\.(cpp|h)$')
      [ -z "$sources" ] && continue
      need clang-format
      # shellcheck disable=SC2086
      if [ "$fix" = 1 ]; then
        clang-format -i $sources
      elif ! clang-format --dry-run --Werror $sources; then
        failed=1
      fi
      ;;
    tidy)
      # The Linux build's own sources; the Windows-only files are not in
      # its compilation database.
      tidy_pattern='^(driver|kyrpro|wire|simulator|hosttool)/'
      units=$(pick "$tidy_pattern.*\\.cpp\$")
      for header in $(pick "$tidy_pattern.*\\.h\$"); do
        # driver/host/include/host/lifecycle.h: the .cpp files of driver/host.
        folder=$(dirname "$header")
        case "$header" in */include/*) folder=${header%%/include/*} ;; esac
        units+=$'\n'$(git ls-files "$folder/*.cpp")
      done
      units=$(echo "$units" | grep -E "$tidy_pattern.*\\.cpp\$" | grep -v -E '_win32|/platform/windows/' | sort -u || true)
      [ -z "$units" ] && continue
      need clang-tidy
      if [ ! -f build/default/compile_commands.json ]; then
        echo "lint: tidy needs build/default: cmake --preset default && cmake --build --preset default" >&2
        exit 2
      fi
      log=$(mktemp)
      # shellcheck disable=SC2086
      if ! clang-tidy -p build/default --quiet $units >"$log" 2>&1; then
        grep -v 'warnings generated' "$log" || true
        failed=1
      fi
      rm -f "$log"
      ;;
    python)
      scripts=$(pick '\.py$')
      [ -z "$scripts" ] && continue
      need black
      need flake8
      # shellcheck disable=SC2086
      if [ "$fix" = 1 ]; then
        black --quiet $scripts
      elif ! black --check --quiet $scripts; then
        black --check $scripts 2>&1 | grep '^would reformat' >&2 || true
        echo "lint: black would reformat the files above (scripts/lint.sh --fix python)" >&2
        failed=1
      fi
      # shellcheck disable=SC2086
      flake8 $scripts || failed=1
      ;;
  esac
done
exit "$failed"
