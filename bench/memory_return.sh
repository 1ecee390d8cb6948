#!/usr/bin/env bash
# Memory of pedidos-httpd with pedidos.so around large reads: whether the
# front end gives back to the system what 25 concurrent reads of a whole
# large table took, on an embedded database on the local disk.
#
#   bench/memory_return.sh [PRODUCTS] [OPTIONS...]   # defaults 106000 and "5 1 9"
#
# The database holds the demo data and PRODUCTS more products with
# descriptions of about 100 characters (some of them accented). For each
# SAS_GetRecords Options value (5: XML, 1: binary, 9: XML in UTF-8; all with
# the metadata) the script
#   1. warms the front end up: 4 rounds of 25 concurrent small reads
#      (SAS_GetRecords of one product), so that every worker has run and
#      holds what a small request leaves behind; then the idle RSS "before";
#   2. runs one large read (dspProdutos, pattern "%", Count -1) alone: its
#      peak RSS above the idle RSS, and the packet size;
#   3. runs 25 large reads at once, twice: peak RSS of each round (the
#      process's high-water mark, reset before the round through
#      /proc/PID/clear_refs), the peak per read above the idle RSS, and the
#      idle RSS 2 s after the round;
#   4. checks the target: idle RSS after the second round within 2x the idle
#      RSS before. Each request must answer status 200 with a data packet;
#      any other answer counts as a failure.
# Then the same for large request bodies: two rounds of 25 concurrent
# SAS_GetRecords (Count 1) whose Params list carries, besides the pattern,
# an array of BODY_ELEMENTS integers (4 900 by default, about as many as the
# service's bound of 10 000 nodes in a request lets in) and a text that
# brings the body to 4.7 MB, which the service parses and reads into values
# before it answers.
# Exits 1 when a check failed or a request was not answered with a packet.
#
# Every run starts a fresh front end with its defaults (25 workers). Extra
# pedidos-httpd options: PEDIDOS_MEMORY_HTTPD_OPTIONS; settings (for
# example PEDIDOS_MAXPACKETSIZE) pass through the environment.
#
# Environment: PEDIDOS_BUILD_DIR (default build-soak, a Release build),
# PEDIDOS_MEMORY_CONCURRENCY (25), PEDIDOS_MEMORY_BODY_ELEMENTS (4900; 0
# leaves the large bodies out), PEDIDOS_MEMORY_KEEP=1 keeps the work folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
products=${1:-106000}
shift || true
forms=("$@")
[ ${#forms[@]} -gt 0 ] || forms=(5 1 9)
build=${PEDIDOS_BUILD_DIR:-$root/build-soak}
case $build in /*) ;; *) build=$root/$build ;; esac
concurrency=${PEDIDOS_MEMORY_CONCURRENCY:-25}
body_elements=${PEDIDOS_MEMORY_BODY_ELEMENTS:-4900}
. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service admin
command -v isql-fb >/dev/null || { echo "isql-fb (firebird3.0-utils) is needed to fill the database" >&2; exit 1; }

bench_work_folder memory
bench_keep_work=${PEDIDOS_MEMORY_KEEP:-0}
bench_demo_database memory memory

# Products 1000 and up; Windows-1252 text, as the database holds it.
printf 'SET TERM ^;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %d) DO BEGIN INSERT INTO PRODUTOS VALUES (1000 + :I, MOD(:I, 3) + 1, '\''Parafuso sextavado de a\xe7o inoxid\xe1vel M'\'' || MOD(:I, 24) || '\'' n\xba '\'' || :I || '\'' com porca, arruela e embalagem econ\xf4mica'\'', 0.05 * :I + 1, MOD(:I, 70), 10, 20); I = I + 1; END END^\nSET TERM ;^\nCOMMIT;\n' \
  "$products" | isql-fb -q -user SYSDBA "$PEDIDOS_DATABASE" >/dev/null

envelope() {  # file, options, pattern, count, [more Params elements]
  printf '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><SOAP-ENV:Body><NS1:SAS_GetRecords xmlns:NS1="urn:uDMPedidos-IDMPedidos"><ProviderName>dspProdutos</ProviderName><Count>%s</Count><Options>%s</Options><CommandText></CommandText><Params xmlns:T="urn:example.org:pedidos-types" T:VarArrayType="8204"><V T:VarArrayType="8204"><V xsi:type="xsd:string">PDESCRICAO</V><V xsi:type="xsd:string">%s</V><V xsi:type="xsd:int">1</V><V xsi:type="xsd:int">1</V></V>%s</Params><OwnerData xsi:nil="true"/></NS1:SAS_GetRecords></SOAP-ENV:Body></SOAP-ENV:Envelope>' \
    "$4" "$2" "$3" "${5:-}" >"$1"
}

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$server_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
reset_peak() { echo 5 >"/proc/$server_pid/clear_refs"; }

failures=0
# request FILE OUT: one SAS_GetRecords; OUT gets "status size" and the body
# goes to OUT.body.
request() {
  curl -s -o "$2.body" -w '%{http_code} %{size_download}\n' --max-time 600 \
    -H 'Content-Type: text/xml' -H 'SOAPAction: "urn:uDMPedidos-IDMPedidos#SAS_GetRecords"' \
    --data-binary @"$1" "http://127.0.0.1:$port/soap/IDMPedidos" >"$2" || echo "000 0" >"$2"
}
# check OUT: counts a failure unless the answer was status 200 with a packet.
check() {
  if ! grep -q '^200 ' "$1" || ! grep -q 'xsd:base64Binary' "$1.body"; then
    failures=$((failures + 1))
    echo "  UNEXPECTED answer: $(cat "$1") $(head -c 400 "$1.body" | sed -n 's/.*<faultstring>\([^<]*\)<.*/fault: \1/p')"
  fi
  rm -f "$1.body"
}
# concurrent FILE N: N requests at once; their answers checked.
concurrent() {
  local i pids=()
  for ((i = 0; i < $2; i++)); do request "$1" "$work/answer.$i" & pids+=($!); done
  wait "${pids[@]}"
  for ((i = 0; i < $2; i++)); do check "$work/answer.$i"; done
}
# packet_size OUT: the size of the data packet in the answer (base64 decoded).
packet_size() {
  tr -d '\r\n' <"$1.body" | sed -n 's/.*<return xsi:type="xsd:base64Binary">\([^<]*\)<\/return>.*/\1/p' |
    sed 's/&#13;//g' | base64 -d | wc -c
}

revision() {  # of the sources the build folder was configured from
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
  if [ -f "$source/REVISION" ]; then cat "$source/REVISION"
  else git -C "${source:-$root}" describe --always --dirty 2>/dev/null || echo unknown; fi
}
echo "pedidos-httpd memory return: sources $(revision), build $build"
echo "$(nproc) processors; $products products besides the demo data; $concurrency concurrent large reads"

envelope "$work/small.xml" 1 'Parafuso sextavado de a%M7 n%12345 %' -1
# warm_up: 4 rounds of small reads on every worker; sets idle_before.
warm_up() {
  for _ in 1 2 3 4; do concurrent "$work/small.xml" "$concurrency"; done
  sleep 1
  idle_before=$(kib VmRSS)
  echo "  idle RSS after the warm-up: $(mib "$idle_before") MiB"
}
# rounds FILE: two rounds of concurrent requests; checks the idle RSS after.
rounds() {
  local round started took peak idle_after
  for round in 1 2; do
    reset_peak
    started=$(date +%s.%N)
    concurrent "$1" "$concurrency"
    took=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
    peak=$(kib VmHWM)
    sleep 2
    idle_after=$(kib VmRSS)
    echo "  $concurrency at once, round $round (${took} s): peak RSS $(mib "$peak") MiB," \
      "$(mib $(((peak - idle_before) / concurrency))) MiB per request above idle; idle RSS 2 s later $(mib "$idle_after") MiB," \
      "$(ratio "$idle_after" "$idle_before")x the idle RSS before"
  done
  if awk -v a="$idle_after" -v b="$idle_before" 'BEGIN { exit !(a > 2 * b) }'; then
    failures=$((failures + 1))
    echo "  FAILED: idle RSS after the requests is more than 2x the idle RSS before"
  fi
}

for options in "${forms[@]}"; do
  envelope "$work/large.xml" "$options" '%' -1
  # shellcheck disable=SC2086 # more options, split into words
  bench_start_server "$service" off ${PEDIDOS_MEMORY_HTTPD_OPTIONS:-}
  echo
  echo "== large reads, Options $options, load $(cut -d' ' -f1-3 /proc/loadavg)"
  warm_up
  reset_peak
  request "$work/large.xml" "$work/single"
  single_peak=$(kib VmHWM)
  size=$(packet_size "$work/single")
  answer=$(cut -d' ' -f2 "$work/single")
  check "$work/single"
  sleep 1
  echo "  one large read: packet $(mib $((size / 1024))) MiB, answer $(mib $((answer / 1024))) MiB;" \
    "peak RSS $(mib "$single_peak") MiB, $(mib $((single_peak - idle_before))) MiB above idle; idle after $(mib "$(kib VmRSS)") MiB"
  rounds "$work/large.xml"
  bench_stop_server
done

if [ "$body_elements" -gt 0 ]; then
  envelope "$work/body.xml" 1 '%' 1 \
    "<V T:VarArrayType=\"8204\">$(awk -v n="$body_elements" 'BEGIN { for (i = 0; i < n; i++) printf "<V xsi:type=\"xsd:int\">%d</V>", i; text = sprintf("%1000s", ""); gsub(/ /, "x", text); printf "<V xsi:type=\"xsd:string\">"; for (i = 0; i < 4600; i++) printf "%s", text; printf "</V>" }')</V>"
  # shellcheck disable=SC2086 # more options, split into words
  bench_start_server "$service" off ${PEDIDOS_MEMORY_HTTPD_OPTIONS:-}
  echo
  echo "== large bodies, $(mib $(($(wc -c <"$work/body.xml") / 1024))) MiB each, load $(cut -d' ' -f1-3 /proc/loadavg)"
  warm_up
  rounds "$work/body.xml"
  bench_stop_server
fi
echo
if [ "$failures" -gt 0 ]; then echo "$failures failures"; exit 1; fi
echo "all checks passed"
