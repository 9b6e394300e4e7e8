# bash completion for scenetool. The commands and their options come from the tool's own help,
# so they are those of the scenetool that is installed.
_scenetool() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} tool=${COMP_WORDS[0]}
  local commands
  commands=$("$tool" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands help --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]}
  if [ "$command" = help ]; then
    [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return
  fi
  # A command with actions ("ring create ...") lists them in its help as "  ACTION NAME ...".
  local actions
  actions=$("$tool" "$command" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z-]*\) [A-Z].*/\1/p')
  if [ -n "$actions" ]; then
    if [ "$COMP_CWORD" -eq 2 ]; then
      mapfile -t COMPREPLY < <(compgen -W "$actions" -- "$cur")
      return
    fi
    command="$command ${COMP_WORDS[2]}"
  fi
  local help
  # shellcheck disable=SC2086
  help=$("$tool" $command --help 2>/dev/null)
  # An option that takes a value shows it in the help as "--name=PLACEHOLDER" (after "-x, " for
  # one with a short name): files for FILE, OUT and IMAGE, the forms for FORM and FORMAT, nothing
  # to offer for the rest.
  if [[ $prev == -* ]]; then
    local line placeholder=
    while read -r line; do
      case $line in
        "$prev="* | "$prev, "*=* | *" $prev="*)
          placeholder=${line#*=}
          placeholder=${placeholder%% *}
          break
          ;;
      esac
    done <<< "$help"
    case $placeholder in
      "") ;;
      FILE | OUT | IMAGE)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
      FORM | FORMAT)
        mapfile -t COMPREPLY < <(compgen -W "xml onvif area" -- "$cur")
        return
        ;;
      *) return ;;
    esac
  fi
  if [[ $cur == -* ]]; then
    local options
    options=$(grep -oE -- '--[a-z][a-z-]*' <<< "$help" | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -F _scenetool scenetool
