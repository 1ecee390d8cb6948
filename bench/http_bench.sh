#!/usr/bin/env bash
# HTTP benchmark of pedidos-httpd with wrk on loopback.
#
# For 4, 25, 64 and 256 connections (PEDIDOS_BENCH_CONNECTIONS):
# AtualizarEstoqueProduto with Operacao "*" (answered
# without the database), IdentificaFornecedor (one query on the embedded demo
# database), and, in the same run, the same front end serving the trivial
# fixed-body extension with a body of the same size as each call's answer.
# Reports requests per second, p50 and p99 latency, the front end's peak RSS,
# its CPU time per request (user + system time from /proc over requests
# served) and its context switches per request (the wake-ups of its threads:
# one per request when the thread that answers waits for the next one).
#
#   bench/http_bench.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR defaults to build-release (configure it with
# PEDIDOS_BUILD_TYPE=Release); SECONDS per run defaults to 10.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
seconds=${2:-10}
wrk_threads=${PEDIDOS_BENCH_WRK_THREADS:-4}
connection_counts=${PEDIDOS_BENCH_CONNECTIONS:-"4 25 64 256"}
. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service fixed admin
bench_work_folder http-bench
bench_demo_database bench bench

bench_funcoes_envelope AtualizarEstoqueProduto \
  "<CodigoProduto>$("$admin" encipher 2)</CodigoProduto><Qntde>$("$admin" encipher 5)</Qntde><Operacao>*</Operacao>" \
  >"$work/atualizar.xml"
bench_funcoes_envelope IdentificaFornecedor \
  "<Usuario>$("$admin" encipher central)</Usuario><Senha>$("$admin" encipher central123)</Senha><Codigo></Codigo><Nome></Nome>" \
  >"$work/identifica.xml"

ticks=$(getconf CLK_TCK)
# Context switches of the process's threads, voluntary and not.
context_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }

run() {  # label, extension, body file, action, connections
  local label=$1 extension=$2 body=$3 action=$4 connections=$5 before after switches_before switches_after result
  bench_start_server "$extension" "$work/access.log"
  export PEDIDOS_BENCH_BODY_FILE=$body PEDIDOS_BENCH_ACTION=$action
  wrk -t"$wrk_threads" -c"$connections" -d1s -s "$root/bench/http_soap.lua" "http://127.0.0.1:$port/soap/Ifuncoes" >/dev/null
  before=$(bench_cpu_ticks "$server_pid")
  switches_before=$(context_switches "$server_pid")
  result=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -s "$root/bench/http_soap.lua" \
    "http://127.0.0.1:$port/soap/Ifuncoes" | grep '^RESULT')
  after=$(bench_cpu_ticks "$server_pid")
  switches_after=$(context_switches "$server_pid")
  local rss
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status")
  bench_stop_server
  echo "$result" | awk -v label="$label" -v c="$connections" -v cpu=$((after - before)) -v hz="$ticks" -v rss="$rss" \
    -v switches=$((switches_after - switches_before)) '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%-34s %4d %10.0f %8d %8d %9.1f %7.2f %9d %6d\n", label, c, v["requests"] / v["seconds"], v["p50_us"],
      v["p99_us"], cpu / hz / v["requests"] * 1e6, switches / v["requests"], rss, v["errors"] }'
}

response_size() {  # body file, action
  local size
  bench_start_server "$service" "$work/access.log"
  size=$(curl -s -o /dev/null -w '%{size_download}' -H "SOAPAction: $2" -H 'Content-Type: text/xml' \
    --data-binary @"$1" "http://127.0.0.1:$port/soap/Ifuncoes")
  bench_stop_server
  echo "$size"
}

atualizar_action='"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto"'
identifica_action='"urn:funcoesIntf-Ifuncoes#IdentificaFornecedor"'
atualizar_size=$(response_size "$work/atualizar.xml" "$atualizar_action")
identifica_size=$(response_size "$work/identifica.xml" "$identifica_action")

echo "pedidos-httpd on loopback, wrk -t$wrk_threads, ${seconds}s per run, $(nproc) processors"
printf "%-34s %4s %10s %8s %8s %9s %7s %9s %6s\n" case conns "req/s" "p50 us" "p99 us" "cpu us/req" "cs/req" \
  "rss KiB" errors
for connections in $connection_counts; do
  run "AtualizarEstoqueProduto \"*\"" "$service" "$work/atualizar.xml" "$atualizar_action" "$connections"
  PEDIDOS_FIXED_BODY_SIZE=$atualizar_size \
    run "fixed body ${atualizar_size} B" "$fixed" "$work/atualizar.xml" "$atualizar_action" "$connections"
  run "IdentificaFornecedor" "$service" "$work/identifica.xml" "$identifica_action" "$connections"
  PEDIDOS_FIXED_BODY_SIZE=$identifica_size \
    run "fixed body ${identifica_size} B" "$fixed" "$work/identifica.xml" "$identifica_action" "$connections"
done
