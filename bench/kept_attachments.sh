#!/usr/bin/env bash
# Kept database attachments (KeptAttachments) against an attachment per
# orders module, side by side in one run:
#
#   bench/kept_attachments.sh OLD_BUILD NEW_BUILD [ENGINE...]   # ENGINE: server, embedded (default both)
#
# OLD_BUILD is a build to compare with (one without kept attachments, or the
# same build), NEW_BUILD the one under test; both need pedidos-httpd,
# pedidos.so and pedidos-admin. For each engine, on a database of its own:
#   1. the database floor of one order-function call, measured with the
#      Firebird client alone (fbfloor: the orders module's five queries and a
#      stock update, each in a transaction of its own), with an attachment per
#      call and on kept attachments with statements prepared once, at 1 and 25
#      connections, while no service runs (the embedded engine serves one
#      process at a time);
#   2. NEW_BUILD with KeptAttachments = KEPT and = 0: AtualizarEstoqueProduto
#      "+1" of a product no row has, under wrk at 1 and 25 connections, and
#      its ratio to the floors (every wrk run follows a second of the same
#      load that is not counted, in which a kept service attaches);
#   3. SAS_GetRecords of dspPedidos, whole packet with metadata, at 25
#      connections: OLD_BUILD, NEW_BUILD at 0 and NEW_BUILD kept: rate, p50,
#      p99;
#   4. MontaPedidos over 100 due products (a fresh copy of one database for
#      every run, three runs each, the median): OLD_BUILD, NEW_BUILD at 0,
#      NEW_BUILD kept;
#   5. the kept service's RSS and the database's attachments: right after
#      the start, after the loads, and when the loads have ended.
#
# Environment: DUR (seconds per wrk run, default 4), KEPT (default 25),
# FBFLOOR_SOURCE (fbfloor.c, default ../shared/peers/fbfloor/fbfloor.c beside
# the project), SYSDBA's password from /etc/firebird/3.0/SYSDBA.password for
# the server (scripts/start-firebird-server starts it). Needs gcc, the
# Firebird client headers, wrk, curl and isql-fb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=${1:?OLD_BUILD}
new=${2:?NEW_BUILD}
shift 2
engines=("$@")
[ ${#engines[@]} -gt 0 ] || engines=(server embedded)
dur=${DUR:-4}
kept=${KEPT:-25}
fbfloor_source=${FBFLOOR_SOURCE:-$root/../shared/peers/fbfloor/fbfloor.c}

. "$root/bench/bench_lib.sh"
bench_work_folder kept
chmod 777 "$work"
gcc -O2 -o "$work/fbfloor" "$fbfloor_source" -lfbclient -lpthread

password=$(sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/firebird/3.0/SYSDBA.password 2>/dev/null || true)

# Lua for wrk: POST of $work/body-NAME.xml; prints rate, p50, p99 and errors.
wrk_script() {
  cat >"$work/$1.lua" <<LUA
local f = assert(io.open("$work/body-$1.xml", "rb")); wrk.method = "POST"; wrk.body = f:read("*a"); f:close()
wrk.headers["Content-Type"] = "text/xml"
wrk.headers["SOAPAction"] = '$2'
function done(s, l, r)
  io.write(string.format("RESULT %.0f %d %d %d\n", s.requests / (s.duration / 1e6), l:percentile(50),
    l:percentile(99), s.errors.connect + s.errors.read + s.errors.write + s.errors.status + s.errors.timeout))
end
LUA
}

# run_wrk NAME CONNECTIONS PATH: "rate p50_us p99_us errors", after a second
# of the same load that is not counted (attaches and first prepares).
run_wrk() {
  local threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$2" -d1s -s "$work/$1.lua" "http://127.0.0.1:$port$3" >/dev/null
  wrk -t"$threads" -c"$2" -d"${dur}s" -s "$work/$1.lua" "http://127.0.0.1:$port$3" | sed -n 's/^RESULT //p'
}

# start BUILD KEPT: pedidos-httpd of BUILD on the current database.
start() {
  bench_programs "$1" httpd service admin
  export PEDIDOS_KEPTATTACHMENTS=$2
  bench_start_server "$service" off
}

# attachments: the database's attachments other than the asking one.
attachments() {
  if [ "$engine" = embedded ]; then echo "-"; return; fi
  printf 'SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0;\n' |
    isql-fb -q -u SYSDBA -p "$password" "$dsn" 2>/dev/null | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }'
}
rss() { awk '/^VmRSS/ { print $2 " kB" }' "/proc/$server_pid/status"; }

# A database for MontaPedidos: the demo data and 100 more due products, of
# the three suppliers in turn.
due_database() {
  PEDIDOS_DATABASE=$1 "$admin" create --demo >/dev/null
  local sql="SET TERM ^;EXECUTE BLOCK AS DECLARE I INTEGER = 1000; BEGIN WHILE (I < 1100) DO BEGIN "
  sql+="INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_DESCRICAO, PRO_VALOR, PRO_ESTOQUEATUAL, "
  sql+="PRO_ESTOQUEMINIMO, PRO_QNTDECOMPRAAUTO) VALUES (:I, MOD(:I, 3) + 1, 'Produto ' || :I, 1, 0, 5, 10); "
  sql+="I = I + 1; END END^ SET TERM ;^ COMMIT;"
  echo "$sql" | isql-fb -q -u SYSDBA -p "${PEDIDOS_PASSWORD:-x}" "$1" >/dev/null
}

for engine in "${engines[@]}"; do
  if [ "$engine" = server ]; then
    [ -n "$password" ] || { echo "server: no SYSDBA password readable in /etc/firebird/3.0/SYSDBA.password" >&2; continue; }
    dsn=localhost:$work/$engine.fdb
    export PEDIDOS_PASSWORD=$password
    unset FIREBIRD_LOCK
  else
    dsn=$work/$engine.fdb
    export PEDIDOS_PASSWORD=x
    export FIREBIRD_LOCK=$work/lock
    mkdir -p "$FIREBIRD_LOCK"
  fi
  export PEDIDOS_SETTINGS=/dev/null PEDIDOS_DATABASE=$dsn PEDIDOS_USER_NAME=SYSDBA PEDIDOS_CHAVECRIPTOGRAFIA=CHAV
  bench_programs "$new" admin
  "$admin" create --demo >/dev/null
  bench_funcoes_envelope AtualizarEstoqueProduto \
    "<CodigoProduto>$("$admin" encipher 999999)</CodigoProduto><Qntde>$("$admin" encipher 1)</Qntde><Operacao>+</Operacao>" \
    >"$work/body-stock.xml"
  wrk_script stock '"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto"'
  printf '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><SOAP-ENV:Body><NS1:SAS_GetRecords xmlns:NS1="urn:uDMPedidos-IDMPedidos"><ProviderName xsi:type="xsd:string">dspPedidos</ProviderName><Count xsi:type="xsd:int">-1</Count><RecsOut xsi:type="xsd:int">0</RecsOut><Options xsi:type="xsd:int">1</Options><CommandText xsi:type="xsd:string"></CommandText><Params xsi:nil="true"/><OwnerData xsi:nil="true"/></NS1:SAS_GetRecords></SOAP-ENV:Body></SOAP-ENV:Envelope>' \
    >"$work/body-records.xml"
  wrk_script records '"urn:uDMPedidos-IDMPedidos#SAS_GetRecords"'

  echo "== $engine: nproc=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg) DUR=${dur}s KEPT=$kept"
  declare -A floor_attach floor_kept
  for c in 1 25; do
    floor_attach[$c]=$("$work/fbfloor" "$dsn" SYSDBA "$PEDIDOS_PASSWORD" "$c" "$dur" attach module | sed 's/.*calls\/s=\([0-9]*\).*/\1/')
    floor_kept[$c]=$("$work/fbfloor" "$dsn" SYSDBA "$PEDIDOS_PASSWORD" "$c" "$dur" kept module | sed 's/.*calls\/s=\([0-9]*\).*/\1/')
    echo "floor c=$c: attach per call ${floor_attach[$c]}/s, kept ${floor_kept[$c]}/s"
  done

  for setting in "$kept" 0; do
    start "$new" "$setting"
    [ "$setting" = 0 ] || echo "kept service: RSS $(rss) and $(attachments) attachments after the start"
    for c in 1 25; do
      read -r rate p50 p99 errors <<<"$(run_wrk stock "$c" /soap/Ifuncoes)"
      awk -v s="$setting" -v c="$c" -v r="$rate" -v p="$p50" -v q="$p99" -v e="$errors" \
        -v fa="${floor_attach[$c]}" -v fk="${floor_kept[$c]}" 'BEGIN {
        printf "AtualizarEstoqueProduto KeptAttachments=%s c=%d: %d/s (p50 %d us, p99 %d us, errors %d): %.2f x the kept floor, %.2f x the attach floor\n",
          s, c, r, p, q, e, r / fk, r / fa }'
    done
    if [ "$setting" != 0 ]; then
      echo "kept service: RSS $(rss) and $(attachments) attachments after the stock load"
    else
      echo "service at 0: RSS $(rss) and $(attachments) attachments after the stock load"
    fi
    bench_stop_server
  done

  for variant in "old 0" "new 0" "new $kept"; do
    read -r which setting <<<"$variant"
    build=$old
    [ "$which" = new ] && build=$new
    start "$build" "$setting"
    read -r rate p50 p99 errors <<<"$(run_wrk records 25 /soap/IDMPedidos)"
    echo "SAS_GetRecords dspPedidos c=25 $which build KeptAttachments=$setting: $rate/s (p50 $p50 us, p99 $p99 us, errors $errors)"
    if [ "$which $setting" = "new $kept" ]; then
      echo "kept service: RSS $(rss) and $(attachments) attachments right after the load"
      sleep 2
      echo "kept service: RSS $(rss) and $(attachments) attachments 2 s later"
    fi
    bench_stop_server
  done

  # MontaPedidos: each run on a fresh copy of the same database.
  bench_programs "$new" admin
  due_database "$work/due-$engine.fdb"
  [ "$engine" = server ] || true
  declare -A monta
  for round in 1 2 3; do
    for variant in "old 0" "new 0" "new $kept"; do
      read -r which setting <<<"$variant"
      build=$old
      [ "$which" = new ] && build=$new
      copy=$work/monta-$engine.fdb
      rm -f "$copy"
      cp "$work/due-$engine.fdb" "$copy"
      chmod 666 "$copy"
      if [ "$engine" = server ]; then export PEDIDOS_DATABASE=localhost:$copy; else export PEDIDOS_DATABASE=$copy; fi
      start "$build" "$setting"
      bench_funcoes_envelope MontaPedidos "" >"$work/body-monta.xml"
      started=$(date +%s%N)
      answer=$(curl -s -H 'Content-Type: text/xml' -H 'SOAPAction: "urn:funcoesIntf-Ifuncoes#MontaPedidos"' \
        --data-binary @"$work/body-monta.xml" "http://127.0.0.1:$port/soap/Ifuncoes")
      ended=$(date +%s%N)
      case $answer in *"com sucesso"*) ;; *) echo "MontaPedidos failed: $answer" >&2 ;; esac
      monta["$variant"]+="$(((ended - started) / 1000000)) "
      bench_stop_server
    done
  done
  export PEDIDOS_DATABASE=$dsn
  for variant in "old 0" "new 0" "new $kept"; do
    median=$(tr ' ' '\n' <<<"${monta[$variant]}" | sed '/^$/d' | sort -n | sed -n 2p)
    echo "MontaPedidos, 103 due products, ${variant% *} build KeptAttachments=${variant#* }: median ${median} ms of ${monta[$variant]}ms"
  done
  unset monta floor_attach floor_kept
done
