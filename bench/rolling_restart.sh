#!/usr/bin/env bash
# Rolling restarts behind nginx: two pedidos-httpd instances serving Ifuncoes
# on one database of the Firebird server, behind nginx with the shipped
# suppliers' block (TLS, the upstream settings and snippets/pedidos-proxy.conf),
# 10 keep-alive clients (wrk) sending AtualizarEstoqueProduto "+1" of product
# 2 for SECONDS, while the instances are restarted one after the other
# (SIGTERM, wait for the exit, start again on the same port, wait until it
# serves, PAUSE seconds, the next one) from the second second until two
# seconds before the end. For each nginx configuration it prints:
#   - the calls answered, by status, and the calls that got no answer;
#   - the answers true against the stock's growth (equal unless a call was
#     applied without its answer saying so, or applied twice);
#   - nginx's error lines by kind (refused connections, no live instance,
#     connections closed under a request);
#   - per restart, the time from SIGTERM to the instance's exit and from its
#     start to serving, as median and maximum.
#
#   bench/rolling_restart.sh [BUILD] [SECONDS]
#
# BUILD defaults to build-release (PEDIDOS_BUILD_TYPE=Release), SECONDS to 20.
# The configurations compared come from ROLLING_SETTINGS (default "old new"):
#   old   pedidos.conf and the snippets of ROLLING_OLD_REF, by default the
#         commit before the upstream settings for rolling restarts came in
#         (the first commit whose pedidos.conf mentions max_fails), else HEAD;
#   new   the work tree's deploy/nginx;
#   FILE  another pedidos.conf, with the work tree's snippets.
# "Serving" is the metrics listener's /ready answering 200 when the front end
# has one (instances start with --metrics-port 0), else GET /wsdl/Ifuncoes
# answering 200. The suppliers' rate limit is lifted (all clients share one
# address), nginx runs two workers. Other settings: PAUSE (seconds between
# restarts, default 0.5), CLIENTS (default 10). The Firebird server comes
# from PEDIDOS_TEST_SERVER, PEDIDOS_TEST_SERVER_USER and
# PEDIDOS_TEST_SERVER_PASSWORD (default localhost, SYSDBA and the password in
# /etc/firebird/3.0/SYSDBA.password). Needs nginx, wrk, curl, openssl and
# isql-fb. KEEP=1 keeps the work folder (nginx's error logs, the instances'
# output).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
seconds=${2:-20}
pause=${PAUSE:-0.5}
clients=${CLIENTS:-10}
read -r -a settings_list <<<"${ROLLING_SETTINGS:-old new}"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ "$seconds" -ge 6 ] || { echo "SECONDS must be at least 6" >&2; exit 2; }

. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service admin fixed
sample="$build/deploy/pedidos.conf.sample"
[ -e "$sample" ] || { echo "missing $sample (build the deploy folder)" >&2; exit 1; }

old_ref=${ROLLING_OLD_REF:-}
if [ -z "$old_ref" ]; then
  introduced=$(git -C "$root" log --reverse --format=%H -S max_fails -- deploy/nginx/pedidos.conf | sed -n 1p)
  old_ref=${introduced:+$introduced^}
  old_ref=${old_ref:-HEAD}
fi

# Everything the instances and nginx stop at exit.
instance_pids=()
nginx_pid=
bench_before_exit() {
  local pid
  for pid in "${instance_pids[@]}" $nginx_pid; do
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
bench_keep_work=${KEEP:-0}
bench_work_folder rolling
# The Firebird server writes the database here; nginx's workers run as nobody.
chmod 777 "$work"

server_host=${PEDIDOS_TEST_SERVER:-localhost}
server_user=${PEDIDOS_TEST_SERVER_USER:-SYSDBA}
server_password=${PEDIDOS_TEST_SERVER_PASSWORD:-$(sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' \
  /etc/firebird/3.0/SYSDBA.password 2>/dev/null || true)}
[ -n "$server_password" ] || { echo "no password for the Firebird server (PEDIDOS_TEST_SERVER_PASSWORD)" >&2; exit 1; }
database="$server_host:$work/rolling.fdb"
export PEDIDOS_SETTINGS=/dev/null PEDIDOS_DATABASE=$database PEDIDOS_USER_NAME=$server_user
export PEDIDOS_PASSWORD=$server_password PEDIDOS_CHAVECRIPTOGRAFIA=chave
"$admin" create --demo >/dev/null
bench_funcoes_envelope AtualizarEstoqueProduto \
  "<CodigoProduto>$("$admin" encipher 2)</CodigoProduto><Qntde>$("$admin" encipher 1)</Qntde><Operacao>+</Operacao>" \
  >"$work/stock.xml"
# The instances run on the shipped settings sample, filled in as an operator
# does, and serve Ifuncoes only, as the suppliers' instances do.
{
  cat "$sample"
  printf '\nDatabase = %s\nUser_Name = %s\nPassword = %s\nChaveCriptografia = chave\n' \
    "$database" "$server_user" "$server_password"
} >"$work/pedidos.conf"
chmod 600 "$work/pedidos.conf"
unset PEDIDOS_DATABASE PEDIDOS_USER_NAME PEDIDOS_PASSWORD PEDIDOS_CHAVECRIPTOGRAFIA

stock() {
  echo "SELECT 'STOCK=' || PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2;" |
    isql-fb -q -u "$server_user" -p "$server_password" "$database" | sed -n 's/^STOCK=\([0-9-]*\).*/\1/p'
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/proxy.key" -out "$work/proxy.pem" 2>/dev/null

free_port() {
  # A port the kernel hands out for a listener, free a moment ago: the
  # front end with the fixed-body extension on port 0.
  local probe="$work/port.out" port=
  "$httpd" --extension "$fixed" --port 0 --access-log off >"$probe" 2>&1 &
  local pid=$!
  for _ in $(seq 200); do
    port=$(sed -n 's/^pedidos-httpd: serving .* on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$probe")
    [ -n "$port" ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$port"
}

# ---- the instances ----

ports=()
metrics_ports=()
now() { echo "$EPOCHREALTIME"; }

# instance_start I: pedidos-httpd I on its port, output appended to
# $work/instance-I.out.
instance_start() {
  local i=$1
  output_lines[i]=0
  if [ -e "$work/instance-$i.out" ]; then output_lines[i]=$(wc -l <"$work/instance-$i.out"); fi
  PEDIDOS_SETTINGS="$work/pedidos.conf" PEDIDOS_SERVEDINTERFACES=Ifuncoes \
    "$httpd" --extension "$service" --listen 127.0.0.1 --port "${ports[i]}" --metrics-port 0 \
    --shutdown-timeout 60 --access-log off >>"$work/instance-$i.out" 2>&1 &
  instance_pids[i]=$!
}

# instance_serving I: true when instance I serves: /ready answers 200, or,
# on a front end without /ready, GET /wsdl/Ifuncoes answers 200.
instance_serving() {
  local i=$1 code
  if [ -z "${metrics_ports[i]}" ]; then
    metrics_ports[i]=$(tail -n +"$((output_lines[i] + 1))" "$work/instance-$i.out" |
      sed -n 's/^pedidos-httpd: metrics on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p')
  fi
  if [ -n "${metrics_ports[i]}" ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:${metrics_ports[i]}/ready" || true)
    [ "$code" = 200 ] && return 0
    [ "$code" = 404 ] || return 1
  fi
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:${ports[i]}/wsdl/Ifuncoes" || true)
  [ "$code" = 200 ]
}

# instance_wait_serving I: waits up to 20 s; fails when the instance ends.
instance_wait_serving() {
  local i=$1
  metrics_ports[i]=
  for _ in $(seq 2000); do
    instance_serving "$i" && return 0
    kill -0 "${instance_pids[i]}" 2>/dev/null || { echo "instance $i ended: $(tail -5 "$work/instance-$i.out")" >&2; return 1; }
    sleep 0.01
  done
  echo "instance $i does not serve after 20 s" >&2
  return 1
}

# restart I: one restart of instance I; appends "STOP_S START_S EXIT_CODE"
# to $work/restarts.
restart() {
  local i=$1 began stopped serving code=0
  began=$(now)
  kill -TERM "${instance_pids[i]}"
  wait "${instance_pids[i]}" || code=$?
  stopped=$(now)
  instance_start "$i"
  instance_wait_serving "$i"
  serving=$(now)
  awk -v a="$began" -v b="$stopped" -v c="$serving" -v code="$code" \
    'BEGIN { printf "%.3f %.3f %d\n", b - a, c - b, code }' >>"$work/restarts"
}

# ---- nginx ----

# nginx_configure CONF SNIPPETS: $work/nginx/ with CONF (a pedidos.conf) and
# the snippets of the folder SNIPPETS, on this run's ports and files.
nginx_configure() {
  local conf=$1 snippets=$2 dir="$work/nginx"
  rm -rf "$dir"
  mkdir -p "$dir/snippets"
  # The servers keep their parameters.
  sed -e "s|server 127\.0\.0\.1:8081\([ ;]\)|server 127.0.0.1:${ports[0]}\1|" \
      -e "s|server 127\.0\.0\.1:8082\([ ;]\)|server 127.0.0.1:${ports[1]}\1|" \
      -e "s|server 127\.0\.0\.1:8091\([ ;]\)|server 127.0.0.1:9\1|" \
      -e "s|listen 443 ssl;|listen 127.0.0.1:$nginx_port ssl;|" -e "s|listen \[::\]:443 ssl;||" \
      -e "s|listen 8443 ssl;|listen 127.0.0.1:$backoffice_port ssl;|" -e "s|listen \[::\]:8443 ssl;||" \
      -e "s|/etc/ssl/certs/pedidos[a-z-]*\.pem|$work/proxy.pem|" \
      -e "s|/etc/ssl/private/pedidos[a-z-]*\.key|$work/proxy.key|" \
      -e "s|rate=2r/s|rate=100000r/s|" -e "s|zone=pedidos_suppliers burst=10 |zone=pedidos_suppliers burst=1000000 |" "$conf" >"$dir/pedidos.conf"
  # Keep the substitutions honest: both instances must be named.
  grep -q "127.0.0.1:${ports[1]}" "$dir/pedidos.conf" || { echo "$conf: no second suppliers' server line" >&2; exit 1; }
  local snippet
  for snippet in "$snippets"/*.conf; do
    sed -e "s|access_log /var/log/nginx/pedidos-access.log pedidos;|access_log $dir/pedidos-access.log pedidos;|" \
        -e "s|/etc/nginx/pedidos/backoffice-ca.pem|$work/proxy.pem|" \
        -e "s|/etc/nginx/pedidos/backoffice.htpasswd|$dir/htpasswd|" "$snippet" >"$dir/snippets/$(basename "$snippet")"
  done
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/pedidos.conf;
}
EOF
  chmod -R a+rX "$dir"
}

nginx_start() {
  local dir="$work/nginx"
  "$nginx" -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 200); do
    curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$nginx_port/wsdl/Ifuncoes" && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$dir/nginx.out" "$dir/error.log")" >&2
  exit 1
}

nginx_stop() {
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

# ---- one run ----

# run LABEL CONF SNIPPETS
run() {
  local label=$1 conf=$2 snippets=$3 before after began wrk_pid deadline
  nginx_configure "$conf" "$snippets"
  nginx_start
  : >"$work/restarts"
  before=$(stock)
  began=$(now)
  PEDIDOS_BENCH_BODY_FILE="$work/stock.xml" PEDIDOS_BENCH_ACTION='"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto"' \
    wrk -t2 -c"$clients" -d"${seconds}s" --timeout 10s -s "$root/bench/rolling_restart.lua" \
    "https://127.0.0.1:$nginx_port/soap/Ifuncoes" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  sleep 2
  deadline=$(awk -v b="$began" -v s="$seconds" 'BEGIN { printf "%.6f", b + s - 2 }')
  while awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n < d) }'; do
    restart 0
    sleep "$pause"
    awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n < d) }' || break
    restart 1
    sleep "$pause"
  done
  wait "$wrk_pid"
  after=$(stock)
  nginx_stop
  local log="$work/nginx/error.log"
  echo "== $label: $clients keep-alive clients, ${seconds}s, $(wc -l <"$work/restarts") restarts, ${pause}s apart"
  awk '/^STATUS/ { total += $3; line = line sprintf(" %s: %d", $2, $3) }
       /^TRUE/ { t = $2 } /^ERRORS/ { e = $0; sub(/^ERRORS /, "", e) }
       END { printf "calls answered %d, by status:%s; answered true %d; without an answer: %s\n", total, line, t, e }' \
    "$work/wrk.out"
  # wrk does not count the answers to the calls it has under way when its
  # time is up (one per client at most); the stock does.
  echo "stock grew by $((after - before)) (the calls under way when wrk stopped count here only, at most $clients)"
  printf 'nginx error lines: connect() refused %d, no live upstreams %d, closed under a request %d, reset under a request %d\n' \
    "$(grep -c 'connect() failed (111' "$log" || true)" "$(grep -c 'no live upstreams' "$log" || true)" \
    "$(grep -c 'upstream prematurely closed' "$log" || true)" "$(grep -c 'reset by peer' "$log" || true)"
  sort -n -k1 "$work/restarts" | awk '{ s[NR] = $1; if ($3 != 0) bad++ }
    END { printf "SIGTERM to exit: median %.3f s, max %.3f s; exit codes other than 0: %d\n", s[int((NR + 1) / 2)], s[NR], bad }'
  sort -n -k2 "$work/restarts" | awk '{ s[NR] = $2 }
    END { printf "start to serving: median %.3f s, max %.3f s\n", s[int((NR + 1) / 2)], s[NR] }'
  runs=$((runs + 1))
  mv "$log" "$work/error-$runs.log"
}
runs=0

ports[0]=$(free_port)
ports[1]=$(free_port)
nginx_port=$(free_port)
backoffice_port=$(free_port)
for i in 0 1; do
  instance_start "$i"
  instance_wait_serving "$i"
done

echo "rolling restarts through nginx $("$nginx" -v 2>&1 | sed 's/.*\///'), $(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg)"
for settings in "${settings_list[@]}"; do
  case $settings in
    old)
      mkdir -p "$work/old/snippets"
      git -C "$root" show "$old_ref:deploy/nginx/pedidos.conf" >"$work/old/pedidos.conf"
      for name in pedidos-proxy.conf pedidos-backoffice-mtls.conf pedidos-backoffice-basic.conf; do
        git -C "$root" show "$old_ref:deploy/nginx/snippets/$name" >"$work/old/snippets/$name"
      done
      run "old ($(git -C "$root" rev-parse --short "$old_ref"))" "$work/old/pedidos.conf" "$work/old/snippets" ;;
    new) run new "$root/deploy/nginx/pedidos.conf" "$root/deploy/nginx/snippets" ;;
    *) run "$(basename "$settings")" "$settings" "$root/deploy/nginx/snippets" ;;
  esac
done
