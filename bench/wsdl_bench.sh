#!/usr/bin/env bash
# HTTP benchmark of the WSDL document with wrk on loopback, 25 connections.
#
# GET /wsdl/Ifuncoes through pedidos-httpd with the service library (the
# document is rebuilt from the registry, the settings and the port file for
# every request), then, in the same run, the same front end serving the very
# same bytes as a fixed body (src/frontend/fixed_extension.cpp), and, for
# scale, the service's empty answer under /wsdl (everything but the document).
# The cases alternate for ROUNDS rounds; each line is one run with its
# requests per second, latencies and the front end's CPU time per request
# (user + system from /proc), and the ratio service / fixed body (target: at
# least 0.5) is taken from the median rates.
#
#   bench/wsdl_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# BUILD_DIR defaults to build-release; SECONDS per run defaults to 10, ROUNDS
# to 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
seconds=${2:-10}
rounds=${3:-3}
connections=25
wrk_threads=${PEDIDOS_BENCH_WRK_THREADS:-4}
. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service fixed
bench_work_folder wsdl-bench
# The WSDL needs no database; the settings only have to be valid.
bench_settings unused bench
ticks=$(getconf CLK_TCK)

run() {  # label, extension, path; prints the result line and sets last_rate
  local label=$1 url
  bench_start_server "$2" off
  url="http://127.0.0.1:$port$3"
  wrk -t"$wrk_threads" -c"$connections" -d1s "$url" >/dev/null
  local before after
  before=$(bench_cpu_ticks "$server_pid")
  result=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -s "$root/bench/wsdl_get.lua" "$url" |
    grep '^RESULT')
  after=$(bench_cpu_ticks "$server_pid")
  bench_stop_server
  last_rate=$(echo "$result" | awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%.0f", v["requests"] / v["seconds"] }')
  echo "$result" | awk -v label="$label" -v c="$connections" -v cpu=$((after - before)) -v hz="$ticks" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%-30s %4d %10.0f %8d %8d %10.1f %6d\n", label, c, v["requests"] / v["seconds"], v["p50_us"],
      v["p99_us"], cpu / hz / v["requests"] * 1e6, v["errors"] }'
}

# The bytes the service sends, to be served as they are.
bench_start_server "$service" off
curl -sf -o "$work/Ifuncoes.wsdl" "http://127.0.0.1:$port/wsdl/Ifuncoes"
bench_stop_server
size=$(stat -c %s "$work/Ifuncoes.wsdl")

echo "GET /wsdl/Ifuncoes on loopback, wrk -t$wrk_threads, ${seconds}s per run, $(nproc) processors, $size bytes"
printf "%-30s %4s %10s %8s %8s %10s %6s\n" case conns "req/s" "p50 us" "p99 us" "cpu us/req" errors
service_rates=()
fixed_rates=()
for _ in $(seq "$rounds"); do
  run "WSDL document (pedidos.so)" "$service" /wsdl/Ifuncoes
  service_rates+=("$last_rate")
  PEDIDOS_FIXED_BODY_FILE="$work/Ifuncoes.wsdl" run "same bytes, fixed body" "$fixed" /wsdl/Ifuncoes
  fixed_rates+=("$last_rate")
  run "empty answer (pedidos.so)" "$service" /wsdl/x/y
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
service_rate=$(median "${service_rates[@]}")
fixed_rate=$(median "${fixed_rates[@]}")
awk -v s="$service_rate" -v f="$fixed_rate" 'BEGIN {
  printf "median req/s: WSDL document %d, fixed body %d; ratio %.2f (target >= 0.50)\n", s, f, s / f }'
