# bash completion for ruda: commands, their verbs and options, plug-in names and setting keys.
# The words come from the program itself (ruda --complete ...), which reads the run directory's
# files without changing them.

_ruda() {
  local cur prev cmd="" verb="" dir=() section="" i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --dir) dir=(--dir "${COMP_WORDS[i+1]}"); ((i++)) ;;
      --section) section=${COMP_WORDS[i+1]}; ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; elif [[ -z $verb ]]; then verb=${COMP_WORDS[i]}; fi ;;
    esac
  done
  local ruda=${COMP_WORDS[0]}
  case $prev in
    --dir) compopt -o dirnames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --script) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --section) COMPREPLY=($(compgen -W "$("$ruda" --complete sections 2>/dev/null)" -- "$cur")); return ;;
    --domain) COMPREPLY=($(compgen -W "public private" -- "$cur")); return ;;
    --kind) COMPREPLY=($(compgen -W "websocket webhook" -- "$cur")); return ;;
    --appid|--secret|--wait|--listen|--bus) return ;;
  esac
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$("$ruda" --complete options "" 2>/dev/null) --dir --help" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$("$ruda" --complete commands 2>/dev/null)" -- "$cur"))
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$("$ruda" --complete options "$cmd" 2>/dev/null)" -- "$cur"))
    return
  fi
  local verbs
  verbs=$("$ruda" --complete verbs "$cmd" 2>/dev/null)
  if [[ -z $verb && -n $verbs ]]; then
    COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
    return
  fi
  case $cmd:$verb in
    help:*) COMPREPLY=($(compgen -W "$("$ruda" --complete commands 2>/dev/null)" -- "$cur")) ;;
    plugin:add|dev:*) COMPREPLY=($(compgen -f -- "$cur")) ;;
    plugin:*) COMPREPLY=($(compgen -W "$("$ruda" --complete plugins "${dir[@]}" 2>/dev/null)" -- "$cur")) ;;
    setting:get|setting:set)
      COMPREPLY=($(compgen -W "$("$ruda" --complete settings $section 2>/dev/null)" -- "$cur")) ;;
  esac
}
complete -F _ruda ruda
