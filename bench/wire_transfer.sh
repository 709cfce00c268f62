#!/usr/bin/env bash
# wire_transfer.sh [SIZE_MIB] [BUILD_DIR]
# Side-by-side transfer between two engine processes on loopback, inside a private network
# namespace: the same data, first in standard mode, then in custom mode with block compression.
# Prints wall time of the download, the seed's and the downloader's CPU time and the bytes on
# the wire, for random data and for data with long zero runs, with the machine's load average
# at the start of each run (other builds share the machine). Each pair runs twice in
# alternating order so that a change of load hits both modes alike. Not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
build=${2:-$here/build}
tool=$build/tools/knbt-session
[ -x "$tool" ] || { echo "build knbt-session first (ninja -C $build knbt-session)" >&2; exit 1; }

if [ -z "${KNBT_BENCH_IN_NS:-}" ]; then
  ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
  exec "${ns[@]}" -- env KNBT_BENCH_IN_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/knbt-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_data() { # kind
  mkdir -p "$work/$1"
  if [ "$1" = random ]; then
    head -c $((size_mib * 1048576)) /dev/urandom > "$work/$1/payload.bin"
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

run() { # kind label flags...
  local kind=$1 label=$2; shift 2
  local save=$work/save-$kind-$label
  mkdir -p "$save"
  "$tool" --torrent "$work/$kind.torrent" --save "$work/$kind" --listen 41001 --seed "$@" \
    --timeout 600 > "$work/seed.out" 2>/dev/null &
  local seed=$!
  sleep 0.5
  local start end load
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s.%N)
  "$tool" --torrent "$work/$kind.torrent" --save "$save" --listen 41002 --connect 41001 "$@" \
    --timeout 600 > "$work/down.out" 2>/dev/null
  end=$(date +%s.%N)
  kill -TERM "$seed"; wait "$seed" || true
  cmp -s "$work/$kind/payload.bin" "$save/payload.bin" || echo "  !! $kind $label: files differ"
  rm -rf "$save"
  local seed_cpu=$(( $(stat_of "$work/seed.out" cpu_user_ms) + $(stat_of "$work/seed.out" cpu_sys_ms) ))
  local down_cpu=$(( $(stat_of "$work/down.out" cpu_user_ms) + $(stat_of "$work/down.out" cpu_sys_ms) ))
  printf '%-8s %-19s load %5s  download %6.2f s  seed CPU %6.2f s (user %6.2f)  downloader CPU %6.2f s  wire bytes %11s  payload %11s\n' \
    "$kind" "$label" "$load" "$(echo "$end - $start" | bc)" "$(echo "$seed_cpu / 1000" | bc -l)" \
    "$(echo "$(stat_of "$work/seed.out" cpu_user_ms) / 1000" | bc -l)" \
    "$(echo "$down_cpu / 1000" | bc -l)" \
    "$(stat_of "$work/down.out" recv_bytes)" "$(stat_of "$work/down.out" recv_payload_bytes)"
}

custom=(--custom --compress --protocol-string KNBT-bench-ident)
echo "$(nproc) CPUs; ${size_mib} MiB per transfer"
for kind in ${KINDS:-random zeroruns}; do
  make_data "$kind"
  run "$kind" standard
  run "$kind" custom+compression "${custom[@]}"
  run "$kind" custom+compression "${custom[@]}"
  run "$kind" standard
  rm -rf "${work:?}/$kind" "$work/$kind.torrent"
done
