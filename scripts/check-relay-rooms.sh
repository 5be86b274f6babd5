#!/usr/bin/env bash
# Checks that the relay's rooms include each other only along the allowed
# edges (relay/CMakeLists.txt writes them once and runs this as the test
# relay_room_includes):
#
#   scripts/check-relay-rooms.sh SOURCE_DIR ROOM:USES...
#
# Each ROOM:USES names a folder relay/ROOM and the rooms it may use, separated
# by commas ("server:base,catalog,update"; "base:" for none). Every file in
# relay/ROOM may include relay/ROOM/ and relay/USE/ for each USE. A file in a
# folder of relay/ that is not a room, an include of such a folder, and any
# include of relay/ from platform/ or wire/ (which every room uses) are
# violations too. Prints one line per violation, naming the file, the line,
# the include and the edge, and exits 1 if there was any; 0 otherwise.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 SOURCE_DIR ROOM:USES..." >&2
  exit 2
fi
source_dir=$1
shift

declare -A uses=()
for edge in "$@"; do
  room=${edge%%:*}
  uses[$room]=${edge#*:}
done

violations=0
report() {
  echo "$1"
  violations=$((violations + 1))
}

# The allowed rooms of `room` as words: "base, catalog" or "no other room".
allowed_text() {
  local list=${uses[$1]}
  if [[ -z $list ]]; then echo "no other room"; else echo "${list//,/, } only"; fi
}

cd "$source_dir"
while IFS= read -r -d '' file; do
  top=${file%%/*}
  room=
  if [[ $top == relay ]]; then
    rest=${file#relay/}
    if [[ $rest != */* ]]; then continue; fi  # relay/CMakeLists.txt
    room=${rest%%/*}
    if [[ -z ${uses[$room]+set} ]]; then
      report "$file: relay/$room is not one of the relay's rooms (${!uses[*]})"
      continue
    fi
  fi
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(relay/([^/\"]+)/[^\"]*)\" ]] || continue
    included=${BASH_REMATCH[1]}
    target=${BASH_REMATCH[2]}
    if [[ -z $room ]]; then
      report "$file:$line_number: includes $included: $top/ may use no room of the relay"
    elif [[ -z ${uses[$target]+set} ]]; then
      report "$file:$line_number: includes $included: relay/$target is not one of the relay's rooms"
    elif [[ $target != "$room" && ",${uses[$room]}," != *",$target,"* ]]; then
      report "$file:$line_number: includes $included: $room may use $(allowed_text "$room")"
    fi
  done <"$file"
done < <(find relay platform wire -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if ((violations)); then
  echo "$violations include(s) against the relay's room edges (relay/CMakeLists.txt)"
  exit 1
fi
echo "relay rooms: every include follows an allowed edge"
