#!/usr/bin/env bash
# Checks that each component of the daemon uses no component it does not
# link, and common/ none at all (cmake/daemon_components.cmake writes the
# list this reads).
#
#   check_layering.sh <list> <nm>
#
# <list> has one line per component, and one for common, fields separated by
# "|": its name, its archive, the components it links and the files of its
# folder it answers for (its sources, headers and helpers, not its tests),
# relative to the source folder (run from there). A component fails the check
# when
# - one of those files, or a header of its own folder they include, includes
#   a header of the daemon outside its own folder, common/ and the folders of
#   the components it links (the facade and the daemon shell are above
#   every component). An include is judged as the header the compiler opens:
#   a quoted one beside the including file first, then from the source
#   folder, so "../retrieval/retrieval.h" counts as much as the path written
#   from the source folder;
# - its archive needs a symbol that the archive of another component
#   defines, and it does not link that component.
# Exits 1 after printing every fault found.
set -euo pipefail

list=$1
nm_tool=${2:-nm}
[[ -n $nm_tool ]] || nm_tool=nm
daemon=engine/hooks/recall_daemon
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A archive links files told
names=()
while IFS="|" read -r name arch deps own; do
  [[ -n $name ]] || continue
  names+=("$name")
  archive[$name]=$arch
  links[$name]=$deps
  files[$name]=$own
done <"$list"

faults=0
fault() {
  echo "layering: $*" >&2
  faults=$((faults + 1))
}

links_to() {  # <component> <other>: the component links the other
  local d
  [[ $2 == common ]] && return 0
  for d in ${links[$1]}; do [[ $d == "$2" ]] && return 0; done
  return 1
}

# "<file>|<include as written>|<header from the source folder>" for each
# include of the daemon's headers in the files given, found as the compiler
# finds it: a quoted include beside the including file, else from the source
# folder (the include folder of the project's own headers), an angle one from
# the source folder. Headers elsewhere (system, packages) are left out.
daemon_includes() {
  local file quote inc i
  local -a from=() written=() headers=()
  while IFS=$'\t' read -r file quote inc; do
    if [[ $quote == '"' && -f ${file%/*}/$inc ]]; then
      headers+=("${file%/*}/$inc")
    elif [[ -f $inc ]]; then
      headers+=("$inc")
    else
      continue
    fi
    from+=("$file")
    written+=("$inc")
  done < <(grep -H -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*[">]' "$@" |
             sed 's/^\([^:]*\):[^"<]*\(["<]\)\([^">]*\)[">]$/\1\t\2\t\3/')
  ((${#headers[@]})) || return 0
  mapfile -t headers < <(realpath -m -s --relative-to=. "${headers[@]}")
  for i in "${!headers[@]}"; do
    if [[ ${headers[i]} == "$daemon/"* ]]; then
      printf '%s|%s|%s\n' "${from[i]}" "${written[i]}" "${headers[i]}"
    fi
  done
}

# Includes: follow a component's own headers, and judge every other include
# of the daemon's files.
for name in "${names[@]}"; do
  declare -A seen=()
  todo=(${files[$name]})
  while ((${#todo[@]})); do
    for file in "${todo[@]}"; do seen[$file]=1; done
    next=()
    while IFS="|" read -r file written inc; do
      rel=${inc#"$daemon/"}
      folder=${rel%%/*}
      shown=$inc
      [[ $written == "$inc" ]] || shown="$written ($inc)"
      if [[ $folder == "$name" ]]; then
        [[ -n ${seen[$inc]:-} ]] || next+=("$inc")
      elif [[ $rel != */* || -z ${archive[$folder]:-} ]]; then
        fault "$file includes $shown, which is above the components"
      elif ! links_to "$name" "$folder"; then
        fault "$file includes $shown, but recall_daemon_$name does not link recall_daemon_$folder"
      fi
    done < <(daemon_includes "${todo[@]}")
    todo=($(printf '%s\n' "${next[@]}" | sort -u))
  done
  unset seen
done

# Symbols: what each archive defines (weak definitions, such as inline
# functions and template instances, belong to whoever compiled them) and
# what it needs, read again only for an archive newer than what was read.
cache=${list%.txt}_symbols
mkdir -p "$cache"
for name in "${names[@]}"; do
  if [[ ! -s $cache/$name.needed || ${archive[$name]} -nt $cache/$name.needed ]]; then
    "$nm_tool" -g -P "${archive[$name]}" >"$work/$name.nm"
    awk 'NF >= 2 && $2 ~ /^[BCDGRST]$/ { print $1 }' "$work/$name.nm" | sort -u >"$cache/$name.defined"
    awk 'NF >= 2 && $2 != "U" && $2 != "w" { print $1 }' "$work/$name.nm" | sort -u >"$work/$name.all"
    awk 'NF >= 2 && $2 == "U" { print $1 }' "$work/$name.nm" | sort -u | comm -23 - "$work/$name.all" >"$cache/$name.needed"
  fi
done
# Every strong definition with its owner, then each component's needs that
# another component it does not link defines.
for name in "${names[@]}"; do
  sed "s/\$/ $name/" "$cache/$name.defined"
done | sort -k1,1 >"$work/owners"
for name in "${names[@]}"; do
  while read -r symbol other; do
    [[ $other == "$name" ]] && continue
    links_to "$name" "$other" && continue
    [[ -n ${told[$name.$other]:-} ]] && continue
    told[$name.$other]=1
    fault "recall_daemon_$name needs $(c++filt "$symbol" 2>/dev/null || echo "$symbol"), defined in recall_daemon_$other, which it does not link"
  done < <(join "$cache/$name.needed" "$work/owners")
done

if ((faults)); then
  echo "layering: $faults fault(s); a component links the components it calls (its COMPONENTS in its CMakeLists.txt), and none above it" >&2
  exit 1
fi
