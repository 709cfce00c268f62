#!/usr/bin/env bash
# wire_transfer.sh [SIZE_MIB] [BUILD_DIR...]
# Side-by-side transfer between two engine processes on loopback, inside a private network
# namespace: the same data in standard mode and in custom mode with block compression, and a
# stock seed (Debian's python3-libtorrent) to the engine in standard mode for reference.
# Prints wall time of the download, the seed's and the downloader's CPU time and the bytes on
# the wire, for random data and for data with long zero runs (KINDS="random zeroruns mixed"
# adds random data with a text region in every 4 MiB), with the machine's load average
# at the start of each run (other builds share the machine). Given several build folders (for
# example a build before and after a change), every engine row runs with each, labelled with
# the folder's name. The rows run twice, the second time in reverse order, so that a change of
# load hits all alike. Not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${KNBT_BENCH_IN_NS:-}" ]; then
  ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
  exec "${ns[@]}" -- env KNBT_BENCH_IN_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

size_mib=${1:-1024}
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
for b in "${builds[@]}"; do
  [ -x "$b/tools/knbt-session" ] || { echo "build knbt-session first (ninja -C $b knbt-session)" >&2; exit 1; }
done
stock=$here/tools/stock_peer.py

work=$(mktemp -d "${TMPDIR:-/tmp}/knbt-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_data() { # kind
  mkdir -p "$work/$1"
  if [ "$1" = random ]; then
    head -c $((size_mib * 1048576)) /dev/urandom > "$work/$1/payload.bin"
  elif [ "$1" = mixed ]; then
    # every 4 MiB: 3 MiB of random bytes, then 1 MiB of text (records of words and numbers)
    python3 - "$work/$1/payload.bin" "$size_mib" <<'PY'
import os, random, sys
rng = random.Random(7)
words = ["texture", "sound", "level", "model", "script", "shader", "map", "actor", "light"]
text = "".join("%08d;%s_%d;%d;%s\n" % (i, rng.choice(words), rng.randrange(500), rng.randrange(1 << 20),
    rng.choice(words)) for i in range(300000)).encode()
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2]) // 4):
        f.write(os.urandom(3 << 20))
        at = (i << 20) % (len(text) - (1 << 20))
        f.write(text[at:at + (1 << 20)])
PY
  else
    # every 64 KiB: 2 KiB of random bytes, then zeros
    python3 - "$work/$1/payload.bin" "$size_mib" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2]) * 16):
        f.write(os.urandom(2048) + bytes(65536 - 2048))
PY
  fi
  mktorrent -l 20 -o "$work/$1.torrent" "$work/$1/payload.bin" >/dev/null
}

stat_of() { sed -n 's/.*\b'"$2"'=\([0-9-]*\).*/\1/p' "$1"; }

# CPU seconds (user, system) of a running process, from /proc
proc_cpu() { awk -v t="$(getconf CLK_TCK)" '{ printf "%d %d\n", $14 * 1000 / t, $15 * 1000 / t }' "/proc/$1/stat"; }

run() { # kind label build flags... (build "stock": the seed is python3-libtorrent)
  local kind=$1 label=$2 build=$3; shift 3
  local save=$work/save-$kind-$label
  local down_tool=$build/tools/knbt-session
  [ "$build" = stock ] && down_tool=${builds[0]}/tools/knbt-session
  mkdir -p "$save"
  if [ "$build" = stock ]; then
    /usr/bin/python3 "$stock" --torrent "$work/$kind.torrent" --save "$work/$kind" --listen 41001 --seed \
      --timeout 600 > "$work/seed.out" 2>/dev/null &
  else
    "$build/tools/knbt-session" --torrent "$work/$kind.torrent" --save "$work/$kind" --listen 41001 \
      --seed "$@" --timeout 600 > "$work/seed.out" 2>/dev/null &
  fi
  local seed=$!
  sleep 1
  local start end load seed_user seed_sys
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  "$down_tool" --torrent "$work/$kind.torrent" --save "$save" --listen 41002 --connect 41001 "$@" \
    --timeout 600 > "$work/down.out" 2>/dev/null
  end=$(date +%s.%N)
  read -r seed_user seed_sys < <(proc_cpu "$seed")
  kill -TERM "$seed"; wait "$seed" || true
  if [ "$build" != stock ]; then
    seed_user=$(stat_of "$work/seed.out" cpu_user_ms); seed_sys=$(stat_of "$work/seed.out" cpu_sys_ms)
  fi
  cmp -s "$work/$kind/payload.bin" "$save/payload.bin" || echo "  !! $kind $label: files differ"
  rm -rf "$save"
  local down_cpu=$(( $(stat_of "$work/down.out" cpu_user_ms) + $(stat_of "$work/down.out" cpu_sys_ms) ))
  printf '%-8s %-30s load %5s  download %6.2f s  seed CPU %6.2f s (user %6.2f)  downloader CPU %6.2f s  wire bytes %11s  payload %11s\n' \
    "$kind" "$label" "$load" "$(echo "$end - $start" | bc)" "$(echo "($seed_user + $seed_sys) / 1000" | bc -l)" \
    "$(echo "$seed_user / 1000" | bc -l)" \
    "$(echo "$down_cpu / 1000" | bc -l)" \
    "$(stat_of "$work/down.out" recv_bytes)" "$(stat_of "$work/down.out" recv_payload_bytes)"
}

custom=(--custom --compress --protocol-string KNBT-bench-ident)
name() { [ ${#builds[@]} -gt 1 ] && echo " $(basename "$1")" || true; }
rows=()
for b in "${builds[@]}"; do
  rows+=("standard$(name "$b")|$b|" "custom+compression$(name "$b")|$b|custom")
done
[ -z "${NO_STOCK:-}" ] && rows+=("standard, stock seed|stock|")
echo "$(nproc) CPUs; ${size_mib} MiB per transfer"
for kind in ${KINDS:-random zeroruns}; do
  make_data "$kind"
  order=("${rows[@]}")
  for ((i = ${#rows[@]} - 1; i >= 0; --i)); do order+=("${rows[i]}"); done
  for row in "${order[@]}"; do
    IFS='|' read -r label build flags <<<"$row"
    if [ "$flags" = custom ]; then run "$kind" "$label" "$build" "${custom[@]}"
    else run "$kind" "$label" "$build"; fi
  done
  rm -rf "${work:?}/$kind" "$work/$kind.torrent"
done
