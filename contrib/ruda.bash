# bash completion for ruda: commands, their verbs and options, plug-in names and setting keys.
# The words come from the program itself (ruda --complete ...), which reads the run directory's
# files without changing them.

# COMPREPLY from newline-separated words; with quote, each made safe to insert (a plug-in's name
# may hold blanks).
_ruda_offer() {
  local IFS=$'\n' word
  COMPREPLY=($(compgen -W "$1" -- "$cur"))
  if [[ $2 == quote ]]; then
    for word in "${!COMPREPLY[@]}"; do COMPREPLY[word]=$(printf '%q' "${COMPREPLY[word]}"); done
  fi
}

_ruda() {
  local cur prev cmd="" verb="" operand="" dir=() section="" i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --dir) dir=(--dir "${COMP_WORDS[i+1]}"); ((i++)) ;;
      --section) section=${COMP_WORDS[i+1]}; ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; elif [[ -z $verb ]]; then verb=${COMP_WORDS[i]};
         elif [[ -z $operand ]]; then operand=${COMP_WORDS[i]}; fi ;;
    esac
  done
  local ruda=${COMP_WORDS[0]}
  case $prev in
    --dir) compopt -o dirnames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --script) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --section) _ruda_offer "$("$ruda" --complete sections 2>/dev/null)"; return ;;
    --domain) _ruda_offer $'public\nprivate'; return ;;
    --kind) _ruda_offer $'websocket\nwebhook'; return ;;
    --appid|--secret|--wait|--listen|--bus) return ;;
  esac
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      _ruda_offer "$("$ruda" --complete options "" 2>/dev/null)"
    else
      _ruda_offer "$("$ruda" --complete commands 2>/dev/null)"
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    _ruda_offer "$("$ruda" --complete options "$cmd" 2>/dev/null)"
    return
  fi
  local verbs
  verbs=$("$ruda" --complete verbs "$cmd" 2>/dev/null)
  if [[ -z $verb && -n $verbs ]]; then
    _ruda_offer "$verbs"
    return
  fi
  case $cmd:$verb in
    help:*) _ruda_offer "$("$ruda" --complete commands 2>/dev/null)" ;;
    plugin:add|dev:*) COMPREPLY=($(compgen -f -- "$cur")) ;;
    plugin:isolate) if [[ -n $operand ]]; then _ruda_offer $'on\noff'; else
        _ruda_offer "$("$ruda" --complete plugins "${dir[@]}" 2>/dev/null)" quote; fi ;;
    plugin:*) _ruda_offer "$("$ruda" --complete plugins "${dir[@]}" 2>/dev/null)" quote ;;
    setting:get|setting:set)
      _ruda_offer "$("$ruda" --complete settings $section 2>/dev/null)" ;;
  esac
}
complete -F _ruda ruda
