#!/usr/bin/env bash
# Writes the package's changelog.gz, in Debian's format (the package is a
# native one: this is its only changelog), from the project's CHANGELOG.md:
#
#   packaging/debian/changelog.sh CHANGELOG.md VERSION MAINTAINER OUTPUT.gz
#
# One entry per released version, newest first, with the release's date; its
# items are CHANGELOG.md's, each headed by its section ("Added, Driver"),
# wrapped to 78 columns. When VERSION has no release yet, the Unreleased
# section comes first as VERSION, distribution UNRELEASED, dated now (or at
# SOURCE_DATE_EPOCH). Compressed with gzip -9n: no name, no time stamp.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: changelog.sh CHANGELOG.md VERSION MAINTAINER OUTPUT.gz" >&2
  exit 2
fi
changelog=$1 version=$2 maintainer=$3 output=$4

# A date of CHANGELOG.md (YYYY-MM-DD, empty for now) as a changelog trailer's.
trailer_date() {
  if [ -n "$1" ]; then
    LC_ALL=C date -u -R -d "$1"
  elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH"
  else
    LC_ALL=C date -u -R
  fi
}

released=$(sed -n 's/^## \[\([0-9][^]]*\)\].*/\1/p' "$changelog")
unreleased=
grep -qxF "$version" <<<"$released" || unreleased=$version

# The headings, each with its trailer's date, turned into "@date" lines for
# the awk below, which knows no dates.
while IFS= read -r line; do
  if [[ $line =~ ^##\ \[Unreleased\] ]]; then
    [ -n "$unreleased" ] && printf '@date %s\n' "$(trailer_date "")"
  elif [[ $line =~ ^##\ \[[0-9][^]]*\]\ -\ ([0-9]{4}-[0-9]{2}-[0-9]{2}) ]]; then
    printf '@date %s\n' "$(trailer_date "${BASH_REMATCH[1]}")"
  fi
  printf '%s\n' "$line"
done <"$changelog" | awk -v package=lorvant -v unreleased="$unreleased" -v maintainer="$maintainer" '
  # Prints text as lines of at most 78 columns: the first after lead, the
  # rest after indent.
  function wrap(text, lead, indent,    words, count, i, line) {
    count = split(text, words, /[ \t]+/)
    line = lead
    for (i = 1; i <= count; i++) {
      if (words[i] == "") continue
      if (line != lead && line != indent && length(line) + 1 + length(words[i]) > 78) {
        print line
        line = indent
      }
      line = (line == lead || line == indent) ? line words[i] : line " " words[i]
    }
    if (line != lead && line != indent) print line
  }
  function flush() {
    if (item != "") {
      if (heading != "") {
        print "  * " heading ":"
        heading = ""
      }
      wrap(item, "    - ", "      ")
      items++
    }
    item = ""
  }
  function close_entry() {
    flush()
    if (open) {
      if (!items) print "  * No changes listed."
      print ""
      print " -- " maintainer "  " date
    }
    open = 0
  }
  /^@date / { pending_date = substr($0, 7); next }
  /^## \[/ {
    close_entry()
    name = $0
    sub(/^## \[/, "", name)
    sub(/\].*/, "", name)
    if (name == "Unreleased") {
      if (unreleased == "") { skip = 1; next }
      entry = package " (" unreleased ") UNRELEASED; urgency=medium"
    } else {
      entry = package " (" name ") unstable; urgency=medium"
    }
    skip = 0
    if (entries++) print ""
    print entry
    print ""
    open = 1; items = 0; date = pending_date; section = ""; heading = ""
    next
  }
  /^# / { next }
  skip || !open { next }
  /^### / { flush(); section = substr($0, 5); heading = section; next }
  /^#### / { flush(); heading = section ", " substr($0, 6); next }
  /^- / { flush(); item = substr($0, 3); next }
  /^[ \t]*$/ { flush(); next }
  { item = (item == "") ? $0 : item " " $0 }
  END { close_entry() }
' | gzip -9n >"$output"
