#!/usr/bin/env bash
# Many concurrent keep-alive connections on pedidos-httpd with pedidos.so, on
# loopback, on an embedded demo database on the local disk.
#
#   bench/connections.sh [SECONDS] [CONNECTIONS]   # defaults 30 and 1000
#
# Three runs of wrk, each on a freshly started front end with its default
# limits (1024 connections, 25 requests running at once in the service):
#   1. CONNECTIONS connections, AtualizarEstoqueProduto with Operacao "*"
#      (answered False without the database), and for scale the same front
#      end with the fixed-body extension (src/frontend/fixed_extension.cpp)
#      answering a body of the same size on the network thread;
#   2. CONNECTIONS connections, AlterarStatusPedido (an UPDATE on the
#      database, answered "Pedido atualizado com sucesso!");
#   3. the connection limit: 1024 idle connections held open, then a fresh
#      request, which must get 503 and a close; then 1100 connections through
#      wrk for 10 s, counting the 503 answers beside the served ones.
#   4. the descriptor limit below the connection limit: the front end started
#      with a limit of 1024 descriptors (a common default for a start
#      from a shell), 1020 idle connections held open, then AlterarStatusPedido
#      on the first, the middle and the last three of them.
# Each run prints req/s, p50/p99/max latency, wrk's errors by kind (connect,
# read, write, timeout, non-2xx), the answers by outcome, the connections the
# server had established at the peak, its RSS (peak during the run and after
# it), and a fresh request (GET /wsdl/Ifuncoes on a new connection) at a third
# and two thirds of the run and after it, with its status and time.
#
# Raises the soft descriptor limit (ulimit -n) for itself, wrk and the front
# end to the hard limit, which must allow 3 x CONNECTIONS.
#
# Environment: PEDIDOS_BUILD_DIR (default build-soak, a Release build),
# PEDIDOS_CONNECTIONS_WRK_THREADS (8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
connections=${2:-1000}
build=${PEDIDOS_BUILD_DIR:-$root/build-soak}
case $build in /*) ;; *) build=$root/$build ;; esac
wrk_threads=${PEDIDOS_CONNECTIONS_WRK_THREADS:-8}
. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service admin fixed
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((3 * connections)) ] || {
  echo "ulimit -n is $(ulimit -n); $((3 * connections)) descriptors are needed" >&2; exit 1; }

bench_work_folder connections
holder_pid=
bench_before_exit() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
}
bench_demo_database connections connections

bench_funcoes_envelope AtualizarEstoqueProduto \
  "<CodigoProduto>$("$admin" encipher 2)</CodigoProduto><Qntde>$("$admin" encipher 5)</Qntde><Operacao>*</Operacao>" \
  >"$work/cheap.xml"
bench_funcoes_envelope AlterarStatusPedido "<CodigoPedido>$("$admin" encipher 1)</CodigoPedido><Status>$("$admin" encipher A)</Status>" \
  >"$work/database.xml"
f='urn:funcoesIntf-Ifuncoes#'
printf 'cheap\t1\tPOST\t/soap/Ifuncoes\t"%sAtualizarEstoqueProduto"\t%s\n' "$f" "$work/cheap.xml" >"$work/cheap.tsv"
printf 'database\t1\tPOST\t/soap/Ifuncoes\t"%sAlterarStatusPedido"\t%s\n' "$f" "$work/database.xml" >"$work/database.tsv"
fixed_answer=$(printf '%80s' '' | tr ' ' x)
export PEDIDOS_SOAK_EXPECT="AtualizarEstoqueProduto: false|status 503: Service Unavailable|200 other: $fixed_answer"

start_server() { bench_start_server "${1:-$service}" off; }  # [extension]
stop_server() {
  bench_stop_server
  echo "  front end stopped with exit code $server_exit"
}
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
established() { ss -Htn state established "( sport = :$port )" | wc -l; }
probe() {  # label
  local answer
  answer=$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time 60 "http://127.0.0.1:$port/wsdl/Ifuncoes" || true)
  echo "  fresh GET /wsdl/Ifuncoes $1: $answer"
}

run() {  # label, manifest, connections, seconds, [extension]
  local label=$1 manifest=$2 conns=$3 secs=$4 peak_rss=0 peak_conns=0 r c
  start_server "${5:-}"
  echo
  echo "== $label: wrk -t$wrk_threads -c$conns -d${secs}s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  PEDIDOS_SOAK_MANIFEST=$manifest wrk -t"$wrk_threads" -c"$conns" -d"${secs}s" --timeout 60s --latency \
    -s "$root/bench/soak_mix.lua" "http://127.0.0.1:$port/" >"$work/wrk.out" 2>&1 &
  local wrk_pid=$!
  local third=$((secs / 3))
  for ((t = 1; t <= secs; t++)); do
    sleep 1
    r=$(rss); [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    c=$(established); [ "$c" -gt "$peak_conns" ] && peak_conns=$c
    if [ "$t" = "$third" ] || [ "$t" = $((2 * third)) ]; then probe "during the run (${t} s)"; fi
  done
  wait "$wrk_pid" || true
  sed -n 's/^SUMMARY /  /p' "$work/wrk.out"
  grep -E '^(ANSWER|UNEXPECTED) ' "$work/wrk.out" | sed 's/^ANSWER /  /; s/^UNEXPECTED /  UNEXPECTED /'
  grep -v -E '^(SUMMARY|SENT|ANSWER|UNEXPECTED) |^Running|threads and|Thread Stats|Latency|Req/Sec|Latency Distribution|^ +[0-9]+%|requests in|Requests/sec|Transfer/sec' \
    "$work/wrk.out" | sed 's/^/  wrk: /' || true
  echo "  established connections at the peak: $peak_conns; RSS KiB peak $peak_rss"
  sleep 2
  probe "after the run"
  echo "  RSS KiB after the run: $(rss); established now: $(established)"
  kill -0 "$server_pid" 2>/dev/null && echo "  front end alive" || echo "  FRONT END DIED"
  stop_server
}

revision() {  # of the sources the build folder was configured from
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
  if [ -f "$source/REVISION" ]; then cat "$source/REVISION"
  else git -C "${source:-$root}" describe --always --dirty 2>/dev/null || echo unknown; fi
}
echo "pedidos-httpd connections: sources $(revision), build $build"
echo "$(nproc) processors, ulimit -n $(ulimit -n)"
run "$connections connections, AtualizarEstoqueProduto \"*\"" "$work/cheap.tsv" "$connections" "$seconds"
start_server
cheap_size=$(curl -s -o /dev/null -w '%{size_download}' -H 'Content-Type: text/xml' \
  -H "SOAPAction: \"${f}AtualizarEstoqueProduto\"" --data-binary @"$work/cheap.xml" "http://127.0.0.1:$port/soap/Ifuncoes")
stop_server >/dev/null
PEDIDOS_FIXED_BODY_SIZE=$cheap_size run "$connections connections, fixed body of $cheap_size bytes (for scale)" \
  "$work/cheap.tsv" "$connections" "$seconds" "$fixed"
run "$connections connections, AlterarStatusPedido" "$work/database.tsv" "$connections" "$seconds"

# The limit: hold 1024 idle connections (a request header never comes, so
# they stay until the read timeout), then knock once more.
start_server
echo
echo "== the connection limit (1024 by default)"
python3 - "$port" 1024 >"$work/holder.out" 2>&1 <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("holding", len(held), flush=True)
time.sleep(25)
PY
holder_pid=$!
for _ in $(seq 100); do grep -q holding "$work/holder.out" && break; sleep 0.1; done
sleep 1
echo "  idle connections held: $(established)"
printf '  a fresh request beyond them: '
curl -s -i --max-time 10 "http://127.0.0.1:$port/wsdl/Ifuncoes" | tr -d '\r' | head -1 || echo "(no answer)"
kill "$holder_pid" 2>/dev/null || true
wait "$holder_pid" 2>/dev/null || true
holder_pid=
sleep 1
probe "once they are closed"
stop_server
run "1100 connections, beyond the limit, AtualizarEstoqueProduto \"*\"" "$work/cheap.tsv" 1100 10

echo
echo "== the descriptor limit below the connection limit: 1024 descriptors for the front end, 1020 idle connections"
bench_launcher="prlimit --nofile=1024:1024" start_server
python3 - "$port" 1020 "$work/database.xml" "\"${f}AlterarStatusPedido\"" <<'PY' | sed 's/^/  /'
import socket, sys, time
port, count, body, action = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], "rb").read(), sys.argv[4]
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
time.sleep(1)
request = (b"POST /soap/Ifuncoes HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: " + action.encode() +
           b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
for i in [0, count // 2, count - 3, count - 2, count - 1]:
    start = time.time()
    held[i].settimeout(8)
    try:
        held[i].sendall(request)
        data = held[i].recv(65536)
        status = data.split(b"\r\n", 1)[0].decode() if data else "(closed)"
        result = data[data.find(b"<return"):].split(b">", 1)[1].split(b"<", 1)[0].decode("utf-8", "replace") if b"<return" in data else ""
        print(f"connection {i + 1}: {status} {result} in {time.time() - start:.3f} s")
    except OSError as e:
        print(f"connection {i + 1}: no answer ({type(e).__name__}) after {time.time() - start:.3f} s")
PY
probe "once they are closed"
stop_server
