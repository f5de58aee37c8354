#!/bin/sh
# Compares the Core's Claude token totals with a peer analyzer on the same corpus, with
# run time and peak memory side by side. Benchmarks only; never part of the tests.
#   crosscheck.sh <build-dir> [megabytes, default 200]
# The peer is ccusage 18.0.11 from npm, installed once into $PEER_DIR:
#   mkdir -p "$PEER_DIR" && cd "$PEER_DIR" && npm install ccusage@18.0.11
set -eu
BUILD=$(cd "$1" && pwd)
MB=${2:-200}
PEER_DIR=${PEER_DIR:-/tmp/ccusage-peer}
PEER="$PEER_DIR/node_modules/.bin/ccusage"
[ -x "$PEER" ] || { echo "no peer at $PEER (see the header of this script)" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export TZ=UTC

run() {  # <label> <home> : both tools on one corpus
  /usr/bin/time -f '%e %M' -o "$WORK/peer.time" env HOME="$2" "$PEER" daily --json --offline > "$WORK/peer.json"
  /usr/bin/time -f '%e %M' -o "$WORK/ours.time" "$BUILD/bench/core_tally" "$2" > "$WORK/ours.json"
  python3 - "$1" "$WORK" <<'PY'
import json, sys
label, work = sys.argv[1], sys.argv[2]
peer = json.load(open(f"{work}/peer.json"))
ours = json.load(open(f"{work}/ours.json"))
pt, pm = open(f"{work}/peer.time").read().split()
ot, om = open(f"{work}/ours.time").read().split()
keys = [("input", "inputTokens"), ("output", "outputTokens"), ("cacheCreation", "cacheCreationTokens"), ("cacheRead", "cacheReadTokens")]
diffs, ours_total, peer_total = [], 0, 0
for day in peer["daily"]:
    for m in day["modelBreakdowns"]:
        mine = ours["days"].get(day["date"], {}).get(m["modelName"], {})
        for k, pk in keys:
            ours_total += mine.get(k, 0); peer_total += m[pk]
            if mine.get(k, 0) != m[pk]:
                diffs.append(f'{day["date"]} {m["modelName"]} {k}: ours {mine.get(k, 0)} peer {m[pk]}')
mb = ours["bytes"] / 2**20
print(f"[{label}] {mb:.0f} MB")
print(f"  peer: {float(pt):.2f} s, {int(pm)/1024:.0f} MB peak, {mb/float(pt):.0f} MB/s")
print(f"  ours: {float(ot):.2f} s, {int(om)/1024:.0f} MB peak, {mb/float(ot):.0f} MB/s "
      f"({float(pt)/float(ot):.1f}x faster, {int(pm)/max(int(om),1):.1f}x less memory)")
if diffs:
    print(f"  per-model daily totals differ ({len(diffs)}): peer counts {peer_total} tokens, ours {ours_total} "
          f"(peer {100*(ours_total-peer_total)/max(ours_total,1):.1f}% under)")
    for d in diffs[:6]: print("   ", d)
else:
    print("  per-model daily totals agree exactly")
PY
}

"$BUILD/bench/core_corpus" "$WORK/same" "$MB" > /dev/null
run "identical repeated copies" "$WORK/same"
rm -rf "$WORK/same"
"$BUILD/bench/core_corpus" "$WORK/streamed" "$MB" --streamed > /dev/null
run "streamed partial copies" "$WORK/streamed"
