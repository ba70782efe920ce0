# Sourced by scripts/release-deps and scripts/windows-deps.
#
# older_source <source package> <version> <folder> <log>: when the mirror lists a version of a
# source package but serves none of its files (a security update published to the index before
# its sources reach the mirror), fetches into <folder> the newest older version of the same
# upstream release that it does serve, and prints that version. Fails when there is none.
# What that leaves out is the update's Debian patches, which the caller warns about.
older_source() {
  local name=$1 version=$2 folder=$3 log=$4 listing upstream candidates v
  listing=$(apt-cache showsrc "$name" 2>/dev/null) || return 1
  upstream=${version#*:}
  upstream=${upstream%-*}
  candidates=$(sed -n 's/^Version: //p' <<<"$listing" | sort -u)
  # Newest first, by Debian's own ordering.
  local sorted=()
  for v in $candidates; do
    local u=${v#*:}
    u=${u%-*}
    [ "$u" = "$upstream" ] || continue
    dpkg --compare-versions "$v" lt "$version" || continue
    local i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  for v in "${sorted[@]}"; do
    rm -rf "${folder:?}"/*
    if (cd "$folder" && apt-get source -q "$name=$v" >/dev/null 2>>"$log"); then
      echo "$v"
      return 0
    fi
  done
  return 1
}
