#!/usr/bin/env bash
# The drive's NFS server against a peer server with the same client, on this
# machine: runs the comparison tool (compare.sh of nfs-compare: the libnfs
# client nfsprobe against orvod --store, orvod serving an image file, and
# nfs-ganesha with FSAL VFS as the baseline) several times and prints the
# median of every figure, then each goal of the server beside its figure.
# Prints figures; asserts nothing (the exit status is 0 whatever the figures).
#
#   bash bench/nfs_compare.sh [ORVOD] [--runs N] [--seconds T]
#
# ORVOD defaults to build/plain/daemon/orvod. The tool's folder is
# $NFS_COMPARE_DIR (default /work/shared/tools/nfs-compare). Needs root; the
# baseline server's Debian packages (nfs-ganesha nfs-ganesha-vfs rpcbind) are
# installed when missing. Everything runs on loopback and the tool leaves
# nothing running; this script's own temporary folder is removed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${NFS_COMPARE_DIR:-/work/shared/tools/nfs-compare}
orvod=$root/build/plain/daemon/orvod
runs=3
secs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) orvod=$1; shift ;;
  esac
done
case "$runs" in ''|*[!0-9]*) echo "--runs needs a number" >&2; exit 2 ;; esac
[ "$runs" -ge 1 ] && [ "$runs" -le 9 ] || { echo "--runs must be 1..9" >&2; exit 2; }
[ -x "$orvod" ] || { echo "no orvod at $orvod (build the target orvod)" >&2; exit 2; }
[ -x "$tool/compare.sh" ] || { echo "no comparison tool in $tool (set NFS_COMPARE_DIR)" >&2; exit 2; }

if ! command -v ganesha.nfsd >/dev/null 2>&1 || ! ls /usr/lib/*/ganesha/libfsalvfs.so >/dev/null 2>&1; then
  echo "installing the baseline server: nfs-ganesha nfs-ganesha-vfs rpcbind" >&2
  apt-get -o DPkg::Lock::Timeout=600 update >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    nfs-ganesha nfs-ganesha-vfs rpcbind >&2
fi

d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
# The round trip of a 128-byte message on loopback, the floor of one call.
cc -O2 -o "$d/nfsprobe" "$tool/nfsprobe.c" -lnfs -lpthread -lm
for i in $(seq "$runs"); do
  echo "run $i of $runs" >&2
  bash "$tool/compare.sh" "$orvod" --seconds "$secs" >"$d/compare.$i.txt"
  "$d/nfsprobe" tcpbound --seconds 1 >"$d/tcp.$i.json"
done

python3 - "$d" "$runs" <<'PY'
import json, statistics, sys
d, runs = sys.argv[1], int(sys.argv[2])
figures = {}  # name -> column -> [values]
for i in range(1, runs + 1):
    for line in open(f"{d}/compare.{i}.txt"):
        parts = line.split()
        if len(parts) >= 4 and parts[0].endswith(("_mb_per_s", "_iops", "_ops_per_s", "_us")):
            for col, v in zip(("ganesha", "store", "image"), parts[1:4]):
                figures.setdefault(parts[0], {}).setdefault(col, []).append(float(v))
rtt = [json.load(open(f"{d}/tcp.{i}.json"))["pingpong_128b"]["rtt_us"]["p50"] for i in range(1, runs + 1)]
med = lambda name, col: statistics.median(figures[name][col])
print(f"medians of {runs} runs")
print("%-16s %10s %10s %10s %8s %8s" % ("figure", "ganesha", "store", "image", "store/g", "image/g"))
for name, cols in figures.items():
    g, s, i = med(name, "ganesha"), med(name, "store"), med(name, "image")
    ratio = lambda v: "%.2f" % (v / g) if g else "-"
    print("%-16s %10.1f %10.1f %10.1f %8s %8s" % (name, g, s, i, ratio(s), ratio(i)))
p50 = statistics.median(rtt)
print("loopback round trip of 128 bytes, p50: %.1f us" % p50)
print()
print("goals (orvod --store against the baseline):")
def goal(text, value, want):
    print("  %-52s %6.2f (goal %s)" % (text, value, want))
if "sw16_mb_per_s" in figures:
    goal("1 MiB writes, depth 16: store / ganesha", med("sw16_mb_per_s", "store") / med("sw16_mb_per_s", "ganesha"), ">= 1.5")
for q in ("1", "16"):
    k = f"sr{q}_mb_per_s"
    if k in figures:
        goal(f"1 MiB reads, depth {q}: store / ganesha", med(k, "store") / med(k, "ganesha"), ">= 1.0")
if "rr32_iops" in figures:
    goal("4 KiB random reads, depth 32: store / ganesha", med("rr32_iops", "store") / med("rr32_iops", "ganesha"), ">= 1.5")
if "ga1_p50_us" in figures:
    goal("GETATTR p50 / loopback round trip", med("ga1_p50_us", "store") / p50, "<= 1.3")
PY
