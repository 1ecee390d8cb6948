# Shared by the HTTP benchmark scripts, which source it: the programs of a
# build, a work folder that is removed at exit with the front end stopped, a
# demo database, the Ifuncoes request envelope, and starting and stopping
# pedidos-httpd on a free loopback port.

# bench_programs BUILD [NAME...]: sets httpd, service, fixed, admin and
# packets to the programs of BUILD, and fails unless each variable NAMEd
# points to something that exists.
bench_programs() {
  local build=$1 name
  shift
  httpd="$build/src/frontend/pedidos-httpd"
  service="$build/src/host/pedidos.so"
  fixed="$build/src/frontend/fixed_extension.so"
  admin="$build/src/admin/pedidos-admin"
  packets="$build/bench/soak_packets"
  for name in "$@"; do
    [ -e "${!name}" ] || {
      echo "missing ${!name} (build it first: PEDIDOS_BUILD_DIR=$build PEDIDOS_BUILD_TYPE=Release scripts/build)" >&2
      exit 1
    }
  done
}

# bench_work_folder NAME: sets work to a fresh folder under /tmp. At exit the
# script's bench_before_exit runs (when it defines one), the front end started
# last is stopped and the folder removed (kept, and named, when
# bench_keep_work is 1).
server_pid=
bench_work_folder() {
  work=$(mktemp -d "/tmp/pedidos-$1.XXXXXX")
  trap bench_exit EXIT
}
bench_exit() {
  if declare -F bench_before_exit >/dev/null; then bench_before_exit; fi
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "${bench_keep_work:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

# bench_settings NAME KEY: settings for the front end and the admin tool, on
# the embedded database $work/NAME.fdb, with cipher key KEY.
bench_settings() {
  export PEDIDOS_SETTINGS=/dev/null
  export PEDIDOS_DATABASE="$work/$1.fdb"
  export PEDIDOS_USER_NAME=SYSDBA
  export PEDIDOS_CHAVECRIPTOGRAFIA=$2
}

# bench_demo_database NAME KEY: bench_settings, and the database created with
# the demo data.
bench_demo_database() {
  bench_settings "$1" "$2"
  "$admin" create --demo >/dev/null
}

# bench_funcoes_envelope OPERATION ARGUMENTS: an Ifuncoes request.
bench_funcoes_envelope() {
  printf '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><NS1:%s xmlns:NS1="urn:funcoesIntf-Ifuncoes">%s</NS1:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>' "$1" "$2" "$1"
}

# bench_start_server EXTENSION ACCESS_LOG [OPTION...]: starts pedidos-httpd
# on a free port, its output in $work/httpd.out; sets server_pid and port.
# A command in bench_launcher (for example "prlimit --nofile=1024:1024")
# starts it.
bench_start_server() {
  local extension=$1 log=$2
  shift 2
  # shellcheck disable=SC2086 # the launcher is a command line to split
  ${bench_launcher:-} "$httpd" --extension "$extension" --port 0 --access-log "$log" "$@" >"$work/httpd.out" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    # "pedidos-httpd: serving LIBRARY on http://127.0.0.1:PORT/ (database ...)"
    port=$(sed -n 's/^pedidos-httpd: serving .* on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/httpd.out")
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "pedidos-httpd did not start: $(cat "$work/httpd.out")" >&2
  exit 1
}

# bench_stop_server: SIGTERM to the front end, then waits; sets server_exit
# to its exit code.
bench_stop_server() {
  server_exit=0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" || server_exit=$?
  server_pid=
}

# bench_cpu_ticks PID: user + system time of the process, in clock ticks.
bench_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
