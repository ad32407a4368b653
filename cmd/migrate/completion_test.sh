#!/usr/bin/env bash
# Completes command lines of migrate with its bash completion, under bash-completion, against the
# built binary. Usage: completion_test.sh COMPLETION MIGRATE. Exits 77 (skipped) where
# bash-completion is not installed.
set -euo pipefail
completion=$1
migrate=$2
loader=/usr/share/bash-completion/bash_completion
if [ ! -r "$loader" ]; then
  echo "bash-completion is not installed: skipped"
  exit 77
fi
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(realpath "$migrate")" "$bin/migrate"

# The completions of the command line `$1`, completed at its end, sorted, on one line.
complete_line() {
  PATH="$bin:$PATH" bash --norc --noprofile -c '
    . "$1"
    . "$2"
    read -ra COMP_WORDS <<<"$3"
    [[ $3 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$3 COMP_POINT=${#3}
    _migrate migrate "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' \
    _ "$loader" "$completion" "$1"
}

# A command line and what it completes to.
cases=(
  "migrate -dr|-drop_db -dry_run"
  "migrate -dry|-dry_run"
  "migrate -c|-check -create_db"
  "migrate -quiet -v|-version"               # a flag without a value leaves the next word a flag
  "migrate -format |json sql"                # the values of -format
  "migrate -format j|json"
  "migrate -format json -q|-quiet"           # a value is no flag of its own
  "migrate -- -d|"                           # after -- nothing is a flag
  "migrate D|"                               # the environment of the usage text is no flag
)
failed=0
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(complete_line "$line")
  if [ "$got" != "$want" ]; then
    echo "'$line' completes to '$got', want '$want'"
    failed=1
  fi
done
# Every flag the usage lists is offered for a lone dash, and nothing else.
listed=$("$migrate" -h 2>&1 | awk '/^  -/ { print $1 }' | sort | paste -sd " ")
got=$(complete_line "migrate -")
if [ "$got" != "$listed" ]; then
  echo "'migrate -' completes to '$got', want the flags of -h: '$listed'"
  failed=1
fi
exit "$failed"
