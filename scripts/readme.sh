# Sourced by the scripts that run README.md's commands, so that they run each
# exactly as README.md gives it.
#
# readme_command [-x] PREFIX prints the whole command that README.md gives on
# an indented line, or in backquotes, starting with PREFIX (with -x: that is
# PREFIX); a comment after two spaces and "#" is left off. It fails when
# README.md has no such command.
readme_command() {
  local readme exact=0
  readme="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/README.md"
  if [ "$1" = -x ]; then
    exact=1
    shift
  fi
  awk -v p="$1" -v exact=$exact '
    function try(c) {
      sub(/  +#.*$/, "", c)
      if (index(c, p) == 1 && (!exact || c == p)) { print c; found = 1; exit }
    }
    /^    / { line = $0; sub(/^ +/, "", line); try(line) }
    {
      rest = $0
      while ((at = index(rest, "`")) > 0) {
        rest = substr(rest, at + 1)
        end = index(rest, "`")
        if (end == 0) break
        try(substr(rest, 1, end - 1))
        rest = substr(rest, end + 1)
      }
    }
    END { exit found ? 0 : 1 }' "$readme" ||
    { echo "README.md gives no command that starts with: $1" >&2; return 1; }
}

# run_readme_command [-x] PREFIX runs that command in bash, echoing it first.
run_readme_command() {
  local command
  command=$(readme_command "$@") || return 1
  echo "+ $command" >&2
  bash -c "$command"
}

# clean_copy DEST makes DEST a copy of the project's tree without what builds
# and runs leave in it (the folders that .gitignore names) and without .git.
clean_copy() {
  local root dest
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dest=$1
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -C "$root" --exclude='./build*' --exclude='./scratch*' --exclude=./.git -cf - . |
    tar -C "$dest" -xf -
}
