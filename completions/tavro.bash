# bash completion of tavro: its subcommands, their options, the values of
# the options that have few (security, mechanism), the accounts of the
# config file, host names and file names.
#
# The subcommands and options are read from the program's own --help, so
# that they are always those of the tavro being completed.

# The accounts of the config file, one a line.
_tavro_accounts() {
  local file=${XDG_CONFIG_HOME:-$HOME/.config}/tavro/config
  [[ -r $file ]] || return 0
  sed -n 's/^[[:space:]]*\[account[[:space:]]\{1,\}\([^][:space:]]\{1,\}\)[[:space:]]*\][[:space:]]*$/\1/p' \
    "$file" 2>/dev/null
}

# The subcommands of "PROGRAM --help".
_tavro_subcommands() {
  "$1" --help 2>/dev/null |
    sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# The long options of "PROGRAM [SUBCOMMAND] --help"; with "values", only
# those that take a value (their help names its type).
_tavro_options() {
  local prog=$1 sub=$2 which=$3
  local pattern='s/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]\{1,\}\).*/\2/p'
  [[ $which == values ]] && pattern='s/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]\{1,\}\) [A-Z].*/\2/p'
  "$prog" ${sub:+"$sub"} --help 2>/dev/null | sed -n "$pattern"
}

_tavro_files() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
  compopt -o filenames 2>/dev/null
}

_tavro() {
  local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev="" sub="" i
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--account=wo" arrives as "--account" "=" "wo", "=" being a word break.
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  # The program's own options take no value: the first word that is no
  # option is the subcommand.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      sub=${COMP_WORDS[i]}
      break
    fi
  done
  COMPREPLY=()

  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$(_tavro_options "$prog" "")" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_tavro_subcommands "$prog")" -- "$cur"))
    fi
    return 0
  fi

  case $prev in
    --account)
      COMPREPLY=($(compgen -W "$(_tavro_accounts)" -- "$cur"))
      return 0 ;;
    --security)
      COMPREPLY=($(compgen -W "tls starttls none" -- "$cur"))
      return 0 ;;
    --mechanism)
      local mechanisms="SCRAM-SHA-256 SCRAM-SHA-1 PLAIN LOGIN OAUTHBEARER XOAUTH2"
      [[ $sub == check ]] && mechanisms+=" USER"
      COMPREPLY=($(compgen -W "$mechanisms" -- "$cur"))
      return 0 ;;
    --server | --tls-host)
      COMPREPLY=($(compgen -A hostname -- "$cur"))
      return 0 ;;
    --password-command)
      COMPREPLY=($(compgen -c -- "$cur"))
      return 0 ;;
    --out)
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return 0 ;;
    --cafile | --password-file)
      _tavro_files "$cur"
      return 0 ;;
  esac
  if [[ $prev == --* ]] && grep -qxF -e "$prev" <<<"$(_tavro_options "$prog" "$sub" values)"; then
    return 0  # a value of its own: a name, an address, a number
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tavro_options "$prog" "$sub")" -- "$cur"))
    return 0
  fi
  case $sub in
    send | parse | encode | decode | prep) _tavro_files "$cur" ;;
    queue) ((COMP_CWORD == i + 1)) && COMPREPLY=($(compgen -W "list run remove" -- "$cur")) ;;
  esac
  return 0
}

complete -F _tavro tavro
