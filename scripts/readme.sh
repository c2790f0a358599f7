# Sourced by the scripts that run the commands of README.md and docs/*.md, so
# that they run each exactly as its page gives it.
#
# doc_pages prints the pages whose commands are run: README.md, then docs/*.md.
doc_pages() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  printf '%s\n' "$root/README.md" "$root"/docs/*.md
}

# readme_command [-x] PREFIX prints the whole command that a page gives on an
# indented line, or in backquotes, starting with PREFIX (with -x: that is
# PREFIX); a comment after two spaces and "#" is left off. The first page
# that has one gives it. It fails when no page has such a command.
readme_command() {
  local exact=0 pages
  mapfile -t pages < <(doc_pages)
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
    END { exit found ? 0 : 1 }' "${pages[@]}" ||
    { echo "no page (README.md, docs/*.md) gives a command that starts with: $1" >&2; return 1; }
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

# doc_blocks DIR writes each block of indented lines that a page gives (after
# a blank line, outside fenced code) to DIR/N, its indentation taken off, with
# DIR/N.where (PAGE:LINE) and DIR/N.mark: the line before it when that is a
# comment "<!-- ... -->", which says what the block is (docs/testing.md).
doc_blocks() {
  local dir=$1 root pages
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  mapfile -t pages < <(doc_pages)
  rm -rf "$dir"
  mkdir -p "$dir"
  awk -v dir="$dir" -v root="$root/" '
    FNR == 1 { fenced = 0; inblock = 0; prev = ""; last = "" }
    /^ *```/ { fenced = !fenced; inblock = 0; prev = $0; next }
    fenced { next }
    {
      if (inblock && $0 ~ /^    /) {
        line = $0; sub("^" indent, "", line); print line >> out
        next
      }
      if (inblock) { close(out); inblock = 0 }
      if ($0 ~ /^    / && prev ~ /^ *$/) {
        n++; out = dir "/" n; inblock = 1
        match($0, /^ */); indent = substr($0, 1, RLENGTH)
        line = $0; sub("^" indent, "", line); print line > out
        page = FILENAME; sub("^" root, "", page)
        print page ":" FNR > (out ".where"); close(out ".where")
        mark = (last ~ /^ *<!--.*--> *$/) ? last : ""
        sub(/^ */, "", mark)
        print mark > (out ".mark"); close(out ".mark")
        prev = $0
        next
      }
      prev = $0
      if ($0 !~ /^ *$/) last = $0
    }' "${pages[@]}"
}
