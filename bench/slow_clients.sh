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
# connections to the metrics listener, probed by scrapes; 4 clients sending,
# back to back, 16 MiB multipart bodies shaped against the search for their
# delimiter: with a boundary of 16384 characters (both builds then get
# --max-header-size 65536), with one of 70 (the longest allowed), and empty
# parts under one of 70; 4 clients sending, back to back, a POST with
# "Transfer-Encoding: gzip" whose 1 MiB body is a request of its own; 30
# stock updates of one product, more than the library's 25 workers, while
# another connection holds the product's row locked (the description probe
# only; on a database of the Firebird server, named by PEDIDOS_TEST_SERVER,
# PEDIDOS_TEST_SERVER_USER and PEDIDOS_TEST_SERVER_PASSWORD as for the
# server tests, and skipped without them). For the slow bodies, the
# multipart bodies and the smuggled requests, first without probes, the
# front end's CPU time per MB of body sent.
#
# PEDIDOS_SLOW_CLIENTS_ATTACKS, when set, names the only attacks to run
# (space-separated, e.g. "multipart-70 row-lock").
#
# Prints one block per attack: each build's probe lines, then the ratios
# (after / before) of the p50 and max latencies and of the CPU per MB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,34p' "$0" >&2; exit 2; }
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
bench_funcoes_envelope AtualizarEstoqueProduto \
  "<CodigoProduto>$("$admin_tool" encipher 2)</CodigoProduto><Qntde>$("$admin_tool" encipher 1)</Qntde><Operacao>+</Operacao>" \
  >"$work/stock.xml"
printf 'POST /soap/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: "urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto"\r\nContent-Length: %s\r\n\r\n' \
  "$(wc -c <"$work/stock.xml")" >"$work/AtualizarEstoqueProduto"
cat "$work/stock.xml" >>"$work/AtualizarEstoqueProduto"

# The row-lock attack's databases are on the Firebird server, which creates
# and drops their files itself (in /tmp, where a server of any user may write).
server_host=${PEDIDOS_TEST_SERVER:-}
server_databases=()
lock_pid=
lock_fd=
bench_before_exit() {
  [ -z "$lock_pid" ] || row_lock_release
  [ -z "$server_pid" ] || bench_stop_server
  local database
  for database in ${server_databases[@]+"${server_databases[@]}"}; do drop_server_database "$database"; done
}
drop_server_database() { echo 'DROP DATABASE;' | server_isql "$1" >/dev/null 2>&1 || true; }
# server_isql DATABASE: isql-fb on DATABASE as the server user, the password
# passed in the environment rather than on the command line.
server_isql() { ISC_USER=$PEDIDOS_TEST_SERVER_USER ISC_PASSWORD=$PEDIDOS_TEST_SERVER_PASSWORD isql-fb -q "$1"; }

# row_lock_hold DATABASE: another connection (isql-fb, kept running) updates
# product 2 and keeps its transaction open, so that every stock update of
# that product waits for the row.
row_lock_hold() {
  rm -f "$work/lock.in"
  mkfifo "$work/lock.in"
  server_isql "$1" <"$work/lock.in" >"$work/lock.out" 2>&1 &
  lock_pid=$!
  exec {lock_fd}>"$work/lock.in"
  printf "UPDATE PRODUTOS SET PRO_DESCRICAO = PRO_DESCRICAO WHERE PRO_CODIGO = 2;\nSELECT 'row locked' FROM RDB\$DATABASE;\n" >&"$lock_fd"
  for _ in $(seq 100); do
    grep -q 'row locked' "$work/lock.out" && return
    sleep 0.1
  done
  echo "the row lock was not taken: $(cat "$work/lock.out")" >&2
  exit 1
}
# row_lock_release: the lock's transaction rolled back, isql-fb ended.
row_lock_release() {
  printf 'ROLLBACK;\nQUIT;\n' >&"$lock_fd" || true
  exec {lock_fd}>&-
  wait "$lock_pid" || true
  lock_pid=
}

# Front-end options an attack needs on both builds.
attack_options() {
  case $1 in
    multipart-worst) echo --max-header-size 65536 ;;  # for its boundary of 16384 characters
  esac
}

# run SIDE ATTACK COUNT PROBE...: one front end of SIDE under ATTACK; its
# probe lines into $work/SIDE.ATTACK.PROBES.
run() {
  local side=$1 attack=$2 count=$3
  shift 3
  local build_var=${side}_build options=() database=
  bench_programs "${!build_var}" httpd service admin
  bench_settings "$side" chave
  unset PEDIDOS_PASSWORD
  if [ "$attack" = row-lock ]; then
    database=$server_host:/tmp/pedidos-slow-clients-$$-$side.fdb
    export PEDIDOS_DATABASE=$database PEDIDOS_USER_NAME=$PEDIDOS_TEST_SERVER_USER
    export PEDIDOS_PASSWORD=$PEDIDOS_TEST_SERVER_PASSWORD
    server_databases+=("$database")
    "$admin" create --demo >/dev/null
  fi
  [ "$side" = after ] && options=(${after_options[@]+"${after_options[@]}"})
  # shellcheck disable=SC2046 # the attack's options are words to split
  bench_start_server "$service" off --metrics-port 0 $(attack_options "$attack") ${options[@]+"${options[@]}"}
  local metrics_port
  metrics_port=$(sed -n 's/^pedidos-httpd: metrics on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/httpd.out")
  local stderr_before
  stderr_before=$(wc -c <"$work/httpd.out")
  [ -z "$database" ] || row_lock_hold "$database"
  PEDIDOS_SERVER_PID=$server_pid PEDIDOS_ATTACK_REQUEST="$work/AtualizarEstoqueProduto" \
    "$probe_program" "$port" "$metrics_port" "$attack" "$count" "$seconds" "$@" >"$work/$side.$attack.$#"
  echo "standard error: $(( $(wc -c <"$work/httpd.out") - stderr_before )) bytes" >>"$work/$side.$attack.$#"
  # The waiting updates go on once the row is free, and end before the stop.
  [ -z "$database" ] || row_lock_release
  bench_stop_server
  if [ -n "$database" ]; then
    drop_server_database "$database"
    server_databases=()
  fi
}

# p50 and max of the probe line for FILE in $work/SIDE.ATTACK.PROBES.
figures() { sed -n "s/^probe [^ ]*\/$3: .* p50 \([0-9.]*\) ms, .* max \([0-9.]*\) ms$/\1 \2/p" "$work/$1.$2.$4"; }
# The CPU per MB of body in $work/SIDE.ATTACK.PROBES.
cpu_per_mb() { sed -n 's/^front end: .*, \([0-9.]*\) ms per MB of .*/\1/p' "$work/$1.$2.$3"; }

# The slow bodies, the multipart bodies and the smuggled requests alone
# first, without probes, for the front end's CPU per MB of body; then each
# attack with its probes.
for attack_line in "slow-bodies 26" "none 0 wsdl AlterarStatusPedido" "slow-bodies 26 wsdl AlterarStatusPedido" \
  "connections 1030 wsdl AlterarStatusPedido" "origin-flood 8 wsdl AlterarStatusPedido" "metrics-idle 64 scrape" \
  "multipart-worst 4" "multipart-worst 4 wsdl AlterarStatusPedido" "multipart-70 4" \
  "multipart-70 4 wsdl AlterarStatusPedido" "multipart-parts 4" "multipart-parts 4 wsdl AlterarStatusPedido" \
  "smuggling 4" "smuggling 4 wsdl AlterarStatusPedido" "row-lock 30 wsdl"; do
  read -r attack count probes <<<"$attack_line"
  if [ -n "${PEDIDOS_SLOW_CLIENTS_ATTACKS:-}" ] && [[ " $PEDIDOS_SLOW_CLIENTS_ATTACKS " != *" $attack "* ]]; then
    continue
  fi
  probe_count=$(wc -w <<<"${probes:-}")
  echo "== $attack ($count)${probes:+, probes: $probes}"
  if [ "$attack" = row-lock ] && { [ -z "$server_host" ] || [ -z "${PEDIDOS_TEST_SERVER_USER:-}" ]; }; then
    echo "  skipped: no Firebird server (PEDIDOS_TEST_SERVER, PEDIDOS_TEST_SERVER_USER, PEDIDOS_TEST_SERVER_PASSWORD)"
    continue
  fi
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
      'BEGIN { printf "  ratio after/before, %s: p50 %.4g, max %.4g\n", p, a50 / b50, amax / bmax }'
  done
  if [ -z "${probes:-}" ]; then
    awk -v b="$(cpu_per_mb before "$attack" 0)" -v a="$(cpu_per_mb after "$attack" 0)" \
      'BEGIN { if (b > 0) printf "  ratio after/before, CPU per MB: %.4g\n", a / b }'
  fi
done
