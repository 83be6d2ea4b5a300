# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Bash completion for kavrion and kavrion-vboard. The commands and options come from the program's
# own --help (and `kavrion COMMAND --help`), so the completion follows the program it completes.

_kavrion_help_words() {  # `options` or `commands`, then the command line whose --help lists them
  local what=$1
  shift
  "$@" --help 2>/dev/null | awk -v what="$what" '
    /^[A-Z][A-Za-z ]*:$/ { section = $0; next }
    /^[^ ]/ { section = "" }
    what == "options" && section == "Options:" && /^  -/ {
      n = split($1, flags, ",")
      for (i = 1; i <= n; i++) print flags[i]
    }
    what == "commands" && section == "Subcommands:" && /^  [a-z]/ { print $1 }'
}

_kavrion() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]} command="" i word
  COMPREPLY=()

  case $prev in
    -p | --port | --serial-link | --can-slcan-link | --control | --flash-image | --record-flash-reads | --vcd)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      [[ $prev == -p || $prev == --port ]] && [[ -z $cur ]] &&
        mapfile -t COMPREPLY < <(compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyUSB*')
      return
      ;;
    -l | --link)
      mapfile -t COMPREPLY < <(compgen -W "serial: socketcan: slcan: socketcand:" -- "$cur")
      compopt -o nospace 2>/dev/null
      return
      ;;
    --reset)
      mapfile -t COMPREPLY < <(compgen -W "vboard:" -- "$cur")
      compopt -o nospace 2>/dev/null
      return
      ;;
    --verify)
      mapfile -t COMPREPLY < <(compgen -W "checksum readback none" -- "$cur")
      return
      ;;
    --button)
      mapfile -t COMPREPLY < <(compgen -W "pressed released" -- "$cur")
      return
      ;;
    -o | --output | --firmware | --preload)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac

  if [[ $program == *kavrion ]]; then
    local commands
    commands=$(_kavrion_help_words commands "$program")
    for ((i = 1; i < COMP_CWORD; i++)); do
      word=${COMP_WORDS[i]}
      if [[ $word != -* ]] && grep -qx -- "$word" <<<"$commands"; then
        command=$word
        break
      fi
    done
    if [[ -z $command ]]; then
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_kavrion_help_words options "$program")" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      fi
      return
    fi
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_kavrion_help_words options "$program" "$command")
        $(_kavrion_help_words options "$program")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_kavrion_help_words options "$program")" -- "$cur")
  fi
}

complete -o filenames -F _kavrion kavrion kavrion-vboard
