#!/usr/bin/env bash
# Writes the manual page of a built program, gzipped, from its own --help:
#
#   packaging/man/man-page.sh PROGRAM VERSION SUMMARY OUTPUT.gz
#
# help2man (HELP2MAN names it, else the one on the PATH) makes the page. The
# program runs as a copy in a folder of its own, called by its bare name, so
# that the help says what the installed program says: its usage names no
# build folder, and mokta's default --driver is the one it has under /usr/bin
# (no driver beside it). The libraries it links are taken from the program's
# build folder.
#
# A program with commands (mokta) gets a COMMANDS section: each command's own
# --help, as help2man makes it, one subsection each, in the order of the
# program's help. packaging/man/PROGRAM.h2m, when there, is included as well
# (SEE ALSO and the like). Compressed with gzip -9n: no name, no time stamp.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: man-page.sh PROGRAM VERSION SUMMARY OUTPUT.gz" >&2
  exit 2
fi
program=$1 version=$2 summary=$3 output=$4
help2man=${HELP2MAN:-help2man}
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$program")
build_folder=$(cd "$(dirname "$program")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/$name"
export PATH="$work:$PATH"
export LD_LIBRARY_PATH="$build_folder${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# The commands as the help lists them: the first word of each line of the
# "Subcommands:" block.
commands=$("$name" --help | awk '/^Subcommands:/ { listed = 1; next } listed && /^$/ { exit } listed { print $1 }')

include=$work/include.h2m
: >"$include"
if [ -n "$commands" ]; then
  printf '[COMMANDS]\n' >>"$include"
  printf 'Each command takes the options above, before or after its name, and options of its own:\n' >>"$include"
  for command in $commands; do
    # A page of its own for the command, from "NAME COMMAND --help", of which
    # the part from the synopsis on becomes the command's subsection: the
    # synopsis, the description, then the positionals and options under
    # headings of their own.
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$name" "$command" >"$work/$name-$command"
    chmod +x "$work/$name-$command"
    printf '.SS "%s %s"\n' "$name" "$command" >>"$include"
    "$help2man" --no-info --no-discard-stderr --version-string="$name $version" --name="$name $command" \
      "$name-$command" | awk '
        /^\.SH SYNOPSIS/ { started = 1; next }
        !started { next }
        /^\.SH DESCRIPTION/ { print ".PP"; next }
        /^\.S[HS] OPTIONS/ { print ".PP"; print ".I Options:"; next }
        /^\.S[HS] / { heading = $0; sub(/^\.S[HS] +/, "", heading); print ".PP"; print ".I " heading; next }
        { print }
      ' >>"$include"
  done
fi
[ -f "$here/$name.h2m" ] && cat "$here/$name.h2m" >>"$include"

"$help2man" --no-info --no-discard-stderr --section=1 --version-string="$name $version" --name="$summary" \
  --include="$include" "$name" >"$work/$name.1"
gzip -9n <"$work/$name.1" >"$output"
