#!/usr/bin/env bash
# Two builds of pedidos-httpd with pedidos.so side by side under the same
# hostile clients, on loopback, each on an embedded demo database of its own:
#
#   bench/slow_clients.sh BEFORE_BUILD AFTER_BUILD [SECONDS] [-- AFTER_OPTION...]
#
# For each attack of bench/slow_clients_probe.cpp, and each build in turn, a
# freshly started front end (--metrics-port 0, its other limits at their
# defaults; AFTER_OPTIONs go to the second build only, e.g. --trusted-proxy
# none so that the loopback attacker counts as a client) takes the attack for
# SECONDS (default 20) while probes from 127.0.0.2 time a fresh GET
# /wsdl/Ifuncoes and a fresh AlterarStatusPedido (a database UPDATE), each on
# a new connection. Attacks: none; 26 slow bodies (600 bytes a second);
# 1030 keep-alive connections of one client; a flood of requests from a
# foreign origin (8 threads), with what it added to standard error; 64 idle
# connections to the metrics listener, probed by scrapes. For the slow
# bodies, first without probes, the front end's CPU time per MB of body
# received.
#
# Prints one block per attack: each build's probe lines, then the ratios
# (after / before) of the p50 and max latencies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
before_build=$(cd "$1" && pwd)
after_build=$(cd "$2" && pwd)
seconds=${3:-20}
shift 2
[ $# -gt 0 ] && [ "$1" != "--" ] && shift
[ "${1:-}" = "--" ] && shift
after_options=("$@")
. "$root/bench/bench_lib.sh"
probe_program="$after_build/bench/slow_clients_probe"
[ -x "$probe_program" ] || { echo "missing $probe_program (build the bench target slow_clients_probe)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_work_folder slow-clients
for side in before after; do
  build_var=${side}_build
  bench_programs "${!build_var}" httpd service admin
  bench_demo_database "$side" chave
done
admin_tool="$after_build/src/admin/pedidos-admin"
bench_funcoes_envelope AlterarStatusPedido \
  "<CodigoPedido>$("$admin_tool" encipher 1)</CodigoPedido><Status>$("$admin_tool" encipher A)</Status>" \
  >"$work/status.xml"
printf 'POST /soap/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: "urn:funcoesIntf-Ifuncoes#AlterarStatusPedido"\r\nContent-Length: %s\r\n\r\n' \
  "$(wc -c <"$work/status.xml")" >"$work/AlterarStatusPedido"
cat "$work/status.xml" >>"$work/AlterarStatusPedido"
printf 'GET /wsdl/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >"$work/wsdl"
printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >"$work/scrape"

# run SIDE ATTACK COUNT PROBE...: one front end of SIDE under ATTACK; its
# probe lines into $work/SIDE.ATTACK.
run() {
  local side=$1 attack=$2 count=$3
  shift 3
  local build_var=${side}_build options=()
  bench_programs "${!build_var}" httpd service admin
  bench_settings "$side" chave
  [ "$side" = after ] && options=(${after_options[@]+"${after_options[@]}"})
  bench_start_server "$service" off --metrics-port 0 ${options[@]+"${options[@]}"}
  local metrics_port
  metrics_port=$(sed -n 's/^pedidos-httpd: metrics on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/httpd.out")
  local stderr_before
  stderr_before=$(wc -c <"$work/httpd.out")
  PEDIDOS_SERVER_PID=$server_pid "$probe_program" "$port" "$metrics_port" "$attack" "$count" "$seconds" "$@" \
    >"$work/$side.$attack.$#"
  echo "standard error: $(( $(wc -c <"$work/httpd.out") - stderr_before )) bytes" >>"$work/$side.$attack.$#"
  bench_stop_server
}

# p50 and max of the probe line for FILE in $work/SIDE.ATTACK.PROBES.
figures() { sed -n "s/^probe [^ ]*\/$3: .* p50 \([0-9.]*\) ms, .* max \([0-9.]*\) ms$/\1 \2/p" "$work/$1.$2.$4"; }

# The slow bodies alone first, without probes, for the front end's CPU per
# MB of body; then each attack with its probes.
for attack_line in "slow-bodies 26" "none 0 wsdl AlterarStatusPedido" "slow-bodies 26 wsdl AlterarStatusPedido" \
  "connections 1030 wsdl AlterarStatusPedido" "origin-flood 8 wsdl AlterarStatusPedido" "metrics-idle 64 scrape"; do
  read -r attack count probes <<<"$attack_line"
  probe_count=$(wc -w <<<"${probes:-}")
  echo "== $attack ($count)${probes:+, probes: $probes}"
  for side in before after; do
    probe_files=()
    for probe in ${probes:-}; do probe_files+=("$work/$probe"); done
    run "$side" "$attack" "$count" ${probe_files[@]+"${probe_files[@]}"}
    sed "s|$work/||; s/^/  $side: /" "$work/$side.$attack.$probe_count"
  done
  for probe in ${probes:-}; do
    read -r b50 bmax <<<"$(figures before "$attack" "$probe" "$probe_count")"
    read -r a50 amax <<<"$(figures after "$attack" "$probe" "$probe_count")"
    awk -v p="$probe" -v b50="$b50" -v a50="$a50" -v bmax="$bmax" -v amax="$amax" \
      'BEGIN { printf "  ratio after/before, %s: p50 %.3f, max %.3f\n", p, a50 / b50, amax / bmax }'
  done
done
