# bash completion for migrate (bash-completion loads it from completions/migrate on first use).
# The flags come from `migrate -h` of the command being completed, so that the list is always the
# one of that build: a flag shown with a type word ("-format string") takes a value.
_migrate() {
  local cur prev words cword
  _init_completion || return

  local i
  for ((i = 1; i < cword; i++)); do
    [[ ${words[i]} == -- ]] && return  # what follows -- is passed on, not read as flags
  done

  local usage
  usage=$("$1" -h 2>&1 </dev/null)
  if [[ $prev == -* ]] && awk -v flag="$prev" '$1 == flag && NF == 2 { found = 1 } END { exit !found }' <<<"$usage"; then
    [[ $prev == -format ]] && mapfile -t COMPREPLY < <(compgen -W 'sql json' -- "$cur")
    return
  fi
  [[ -z $cur || $cur == -* ]] || return
  mapfile -t COMPREPLY < <(compgen -W "$(awk '/^  -[A-Za-z0-9_]+( [a-z]+)?$/ { print $1 }' <<<"$usage")" -- "$cur")
} &&
  complete -F _migrate migrate
