#!/usr/bin/env bash
# Soak of pedidos-httpd with pedidos.so at full load: a weighted mix of every
# operation through wrk on loopback (bench/soak_mix.lua), on an embedded demo
# database on the local disk.
#
#   bench/soak.sh [SECONDS]            # default 600, after a warm-up
#
# The mix: every Ifuncoes operation (MontaPedidos, AtualizarEstoqueProduto "+"
# on product 2 and "-" on product 3, AlterarStatusPedido, IdentificaFornecedor
# for two suppliers), every IDMPedidos operation (SAS_GetProviderNames,
# SAS_GetRecords on each provider with its parameter, binary and XML packets,
# SAS_ApplyUpdates with deltas that raise and lower product 4's price by one
# cent (when two of one direction meet, the second one's record fails with
# "Record not found or changed by another user" or, when it waited for the
# first one's lock, with the database's update conflict), SAS_RowRequest, SAS_GetParams, SAS_Execute, whose fault is defined,
# SAS_DataRequest), the service page, the port type listing, two WSDL
# documents and the WS-Inspection document.
#
# Prints req/s, p50/p90/p99/max latency, wrk's errors by kind, the answers by
# outcome (anything the operations do not define is marked UNEXPECTED), the
# access log's statuses, the front end's RSS sampled every 10 s (after the
# warm-up, at the end, the largest), a fresh request every 10 s, and checks
# that the stock updates lost nothing: product 2's stock grew by the "+" calls
# that ran and product 3's fell by the "-" calls, within the calls still in
# flight when wrk stopped. Exits 1 when the front end died, an answer was
# unexpected, wrk saw an error or a check failed.
#
# Environment: PEDIDOS_BUILD_DIR (default build-soak, a Release build with
# bench/soak_packets), PEDIDOS_SOAK_CONNECTIONS (64), PEDIDOS_SOAK_WRK_THREADS
# (4), PEDIDOS_SOAK_WARMUP (30 seconds), PEDIDOS_SOAK_HTTPD_OPTIONS (more
# pedidos-httpd options), PEDIDOS_SOAK_KEEP=1 keeps the work folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${PEDIDOS_BUILD_DIR:-$root/build-soak}
case $build in /*) ;; *) build=$root/$build ;; esac
connections=${PEDIDOS_SOAK_CONNECTIONS:-64}
wrk_threads=${PEDIDOS_SOAK_WRK_THREADS:-4}
warmup=${PEDIDOS_SOAK_WARMUP:-30}
. "$root/bench/bench_lib.sh"
bench_programs "$build" httpd service admin packets

bench_work_folder soak
bench_keep_work=${PEDIDOS_SOAK_KEEP:-0}
sampler_pid=
bench_before_exit() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; fi
}
bench_demo_database soak soak

enc() { "$admin" encipher "$1"; }
funcoes() { bench_funcoes_envelope "$2" "$3" >"$work/$1.xml"; }  # file, operation, arguments
dm() {  # file, operation, arguments
  printf '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><SOAP-ENV:Body><NS1:%s xmlns:NS1="urn:uDMPedidos-IDMPedidos">%s</NS1:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>' \
    "$2" "$3" "$2" >"$work/$1.xml"
}
params() {  # name, xsd type, value: a packed list with one input parameter
  printf '<Params xmlns:T="urn:example.org:pedidos-types" T:VarArrayType="8204"><V T:VarArrayType="8204"><V xsi:type="xsd:string">%s</V><V xsi:type="xsd:%s">%s</V><V xsi:type="xsd:int">%s</V><V xsi:type="xsd:int">1</V></V></Params>' \
    "$1" "$2" "$3" "$([ "$2" = string ] && echo 1 || echo 3)"
}
get_records() {  # file, provider, options, params
  dm "$1" SAS_GetRecords "<ProviderName>$2</ProviderName><Count>-1</Count><Options>$3</Options><CommandText></CommandText>$4<OwnerData xsi:nil=\"true\"/>"
}
nil='<OwnerData xsi:nil="true"/>'

funcoes monta MontaPedidos ''
funcoes estoque_mais AtualizarEstoqueProduto "<CodigoProduto>$(enc 2)</CodigoProduto><Qntde>$(enc 1)</Qntde><Operacao>+</Operacao>"
funcoes estoque_menos AtualizarEstoqueProduto "<CodigoProduto>$(enc 3)</CodigoProduto><Qntde>$(enc 1)</Qntde><Operacao>-</Operacao>"
funcoes status AlterarStatusPedido "<CodigoPedido>$(enc 1)</CodigoPedido><Status>$(enc A)</Status>"
funcoes identifica_central IdentificaFornecedor "<Usuario>$(enc central)</Usuario><Senha>$(enc central123)</Senha><Codigo></Codigo><Nome></Nome>"
funcoes identifica_limpeza IdentificaFornecedor "<Usuario>$(enc limpeza)</Usuario><Senha>$(enc brilho)</Senha><Codigo>9</Codigo><Nome>x</Nome>"
dm provider_names SAS_GetProviderNames ''
get_records produtos dspProdutos 1 "$(params PDESCRICAO string '%')"
get_records produtos_xml dspProdutos 5 "$(params PDESCRICAO string 'C%')"
get_records fornecedores dspFornecedores 1 "$(params PFOR_DESCRICAO string '%')"
get_records pedidos dspPedidos 1 ''
get_records itens dspItens_Pedido 1 "$(params PPED_CODIGO int 1)"
get_records por_fornecedor dspPedidosPorFornecedor 1 "$(params PFOR_CODIGO int 3)"
dm params_produtos SAS_GetParams "<ProviderName>dspProdutos</ProviderName>$nil"
dm params_pedidos SAS_GetParams "<ProviderName>dspPedidos</ProviderName>$nil"
dm execute SAS_Execute "<ProviderName>dspPedidos</ProviderName><CommandText></CommandText>$nil"
dm data_request SAS_DataRequest "<ProviderName>dspPedidos</ProviderName><Data xsi:nil=\"true\"/>"

# shellcheck disable=SC2086 # more options, split into words
bench_start_server "$service" "$work/access.log" ${PEDIDOS_SOAK_HTTPD_OPTIONS:-}
url="http://127.0.0.1:$port"

post() {  # body file, SOAP action; the answer on standard output
  curl -sf "$url/soap/IDMPedidos" -H 'Content-Type: text/xml' -H "SOAPAction: \"$2\"" --data-binary @"$1"
}
packet_of() {  # the base64 return value of a SOAP answer, decoded
  tr -d '\n' | sed -n 's/.*<return xsi:type="xsd:base64Binary">\([^<]*\)<\/return>.*/\1/p' | sed 's/&#13;//g' | base64 -d
}
products() {  # the products as "code stock price" lines
  post "$work/produtos.xml" "urn:uDMPedidos-IDMPedidos#SAS_GetRecords" | packet_of >"$work/products.bin"
  "$packets" print "$work/products.bin" | awk -F'\t' 'NR > 1 { print $1, $5, $4 }' | sort -n
}
field() {  # products listing, code, column (2 stock, 3 price)
  echo "$1" | awk -v code="$2" -v col="$3" '$1 == code { print $col }'
}

# Deltas for product 4 and its refresh row, made from the packet as served.
post "$work/produtos.xml" "urn:uDMPedidos-IDMPedidos#SAS_GetRecords" | packet_of >"$work/products.bin"
"$packets" make "$work/products.bin" 4 "$work"
dm apply_up SAS_ApplyUpdates "<ProviderName>dspProdutos</ProviderName><Delta xsi:type=\"xsd:base64Binary\">$(base64 -w0 "$work/delta_up.bin")</Delta><MaxErrors>-1</MaxErrors>$nil"
dm apply_down SAS_ApplyUpdates "<ProviderName>dspProdutos</ProviderName><Delta xsi:type=\"xsd:base64Binary\">$(base64 -w0 "$work/delta_down.bin")</Delta><MaxErrors>-1</MaxErrors>$nil"
dm row_request SAS_RowRequest "<ProviderName>dspProdutos</ProviderName><Row xsi:type=\"xsd:base64Binary\">$(base64 -w0 "$work/row.bin")</Row><RequestType>1</RequestType>$nil"
price_before=$(field "$(products)" 4 3)

f='urn:funcoesIntf-Ifuncoes#'
d='urn:uDMPedidos-IDMPedidos#'
{
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' \
    MontaPedidos 2 POST /soap/Ifuncoes "\"${f}MontaPedidos\"" "$work/monta.xml" \
    AtualizarEstoque+ 3 POST /soap/Ifuncoes "\"${f}AtualizarEstoqueProduto\"" "$work/estoque_mais.xml" \
    AtualizarEstoque- 3 POST /soap/Ifuncoes "\"${f}AtualizarEstoqueProduto\"" "$work/estoque_menos.xml" \
    AlterarStatusPedido 2 POST /soap/Ifuncoes "\"${f}AlterarStatusPedido\"" "$work/status.xml" \
    IdentificaFornecedor/central 1 POST /soap/Ifuncoes "\"${f}IdentificaFornecedor\"" "$work/identifica_central.xml" \
    IdentificaFornecedor/limpeza 1 POST /soap/Ifuncoes "\"${f}IdentificaFornecedor\"" "$work/identifica_limpeza.xml" \
    SAS_GetProviderNames 2 POST /soap/IDMPedidos "\"${d}SAS_GetProviderNames\"" "$work/provider_names.xml" \
    SAS_GetRecords/dspProdutos 2 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/produtos.xml" \
    SAS_GetRecords/dspProdutos-xml 1 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/produtos_xml.xml" \
    SAS_GetRecords/dspFornecedores 2 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/fornecedores.xml" \
    SAS_GetRecords/dspPedidos 2 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/pedidos.xml" \
    SAS_GetRecords/dspItens_Pedido 2 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/itens.xml" \
    SAS_GetRecords/dspPedidosPorFornecedor 2 POST /soap/IDMPedidos "\"${d}SAS_GetRecords\"" "$work/por_fornecedor.xml" \
    SAS_ApplyUpdates/up 2 POST /soap/IDMPedidos "\"${d}SAS_ApplyUpdates\"" "$work/apply_up.xml" \
    SAS_ApplyUpdates/down 2 POST /soap/IDMPedidos "\"${d}SAS_ApplyUpdates\"" "$work/apply_down.xml" \
    SAS_RowRequest 2 POST /soap/IDMPedidos "\"${d}SAS_RowRequest\"" "$work/row_request.xml" \
    SAS_GetParams/dspProdutos 1 POST /soap/IDMPedidos "\"${d}SAS_GetParams\"" "$work/params_produtos.xml" \
    SAS_GetParams/dspPedidos 1 POST /soap/IDMPedidos "\"${d}SAS_GetParams\"" "$work/params_pedidos.xml" \
    SAS_Execute 1 POST /soap/IDMPedidos "\"${d}SAS_Execute\"" "$work/execute.xml" \
    SAS_DataRequest 1 POST /soap/IDMPedidos "\"${d}SAS_DataRequest\"" "$work/data_request.xml" \
    "GET /" 1 GET / - - \
    "GET /wsdl" 1 GET /wsdl - - \
    "GET /wsdl/Ifuncoes" 1 GET /wsdl/Ifuncoes - - \
    "GET /wsdl/IDMPedidos" 1 GET /wsdl/IDMPedidos - - \
    "GET /inspection.wsil" 1 GET /inspection.wsil - -
} >"$work/manifest.tsv"
export PEDIDOS_SOAK_MANIFEST="$work/manifest.tsv"

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
mkdir -p "$work/unexpected"
export PEDIDOS_SOAK_DUMP="$work/unexpected"
mix() {  # seconds
  wrk -t"$wrk_threads" -c"$connections" -d"${1}s" --timeout 30s --latency -s "$root/bench/soak_mix.lua" "$url/"
}

revision() {  # of the sources the build folder was configured from
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
  if [ -f "$source/REVISION" ]; then cat "$source/REVISION"
  else git -C "${source:-$root}" describe --always --dirty 2>/dev/null || echo unknown; fi
}
echo "pedidos soak: sources $(revision), build $build"
echo "embedded database $PEDIDOS_DATABASE; wrk -t$wrk_threads -c$connections; $(nproc) processors; load at start $(load)"
if [ "$warmup" -gt 0 ]; then
  mix "$warmup" >"$work/warmup.out"
  echo "warm-up ${warmup}s: $(grep '^SUMMARY' "$work/warmup.out" | cut -d' ' -f2-4)"
  sleep 2
fi

before=$(products)
stock2_before=$(field "$before" 2 2)
stock3_before=$(field "$before" 3 2)
rss_start=$(rss)

# Every 10 s: RSS, threads, open descriptors, and a fresh request.
(
  while sleep 10; do
    probe=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 30 "$url/wsdl/Ifuncoes" || true)
    printf '%s %s %s %s %s %s\n' "$(date +%s)" "$(rss)" \
      "$(awk '/^Threads/ { print $2 }' "/proc/$server_pid/status")" "$(ls "/proc/$server_pid/fd" | wc -l)" \
      "$probe" "$(load | cut -d' ' -f1)"
  done
) >"$work/samples.log" 2>/dev/null &
sampler_pid=$!

mix "$seconds" >"$work/wrk.out"
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
sleep 2

failed=0
alive=yes
kill -0 "$server_pid" 2>/dev/null || { alive=no; failed=1; }
rss_end=$( [ "$alive" = yes ] && rss || echo 0 )
after=$( [ "$alive" = yes ] && products || true )

echo
echo "== ${seconds}s of the mix, load at end $(load)"
sed -n 's/^SUMMARY //p' "$work/wrk.out" | tr ' ' '\n' | paste -sd' '
summary=$(grep '^SUMMARY' "$work/wrk.out")
value() { echo "$summary" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
for kind in connect read write timeout status; do [ "$(value $kind)" = 0 ] || failed=1; done
echo
echo "-- answers by outcome"
grep -E '^(ANSWER|UNEXPECTED) ' "$work/wrk.out" | sed 's/^ANSWER /  /; s/^UNEXPECTED /  UNEXPECTED /'
if grep -q '^UNEXPECTED ' "$work/wrk.out"; then
  failed=1
  echo "  (the first unexpected answers are in $work/unexpected; PEDIDOS_SOAK_KEEP=1 keeps them)"
fi
echo "-- requests sent, by kind"
sed -n 's/^SENT /  /p' "$work/wrk.out" | paste -sd' ' | fold -s -w 110 | sed 's/^/  /'
echo "-- statuses in the access log (warm-up included)"
awk '{ print $(NF-1) }' "$work/access.log" | sort | uniq -c | sed 's/^/  /'

echo "-- front end"
echo "  alive after the run: $alive"
awk -v start="$rss_start" -v end="$rss_end" '
  { n++; if ($2 > max) max = $2; if (min == "" || $2 < min) min = $2; if ($3 > threads) threads = $3; if ($4 > fds) fds = $4
    if ($5 != "200") bad++; if ($6 > probe) probe = $6
    rss[n] = $2 }
  END { k = n < 6 ? n : 6
        for (i = 1; i <= k; i++) { first += rss[i]; last += rss[n - k + i] }
        printf "  RSS KiB idle: after the warm-up %d, after the run %d (end/start %.3f)\n", start, end, (start ? end / start : 0)
        printf "  RSS KiB under load: min %d, max %d over %d samples; mean of the first %d %.0f, of the last %d %.0f (last/first %.3f)\n",
          min, max, n, k, (k ? first / k : 0), k, (k ? last / k : 0), (first ? last / first : 0)
        printf "  threads max %d, open descriptors max %d; fresh GET /wsdl/Ifuncoes every 10 s: %d not 200, slowest %.3f s\n",
          threads, fds, bad, probe }' "$work/samples.log"
sed 's/^/  sample: /' "$work/samples.log" | awk 'NR % 6 == 1'

echo "-- checks"
sent() { sed -n "s/^SENT $1 //p" "$work/wrk.out" | head -1; }
in_flight=$(( $(awk '/^SENT / { n += $NF } END { print n + 0 }' "$work/wrk.out") - $(value requests) ))
if [ "$alive" = yes ]; then
  stock2_after=$(field "$after" 2 2)
  stock3_after=$(field "$after" 3 2)
  price_after=$(field "$after" 4 3)
  plus=$(sent 'AtualizarEstoque+')
  minus=$(sent 'AtualizarEstoque-')
  grown=$((stock2_after - stock2_before))
  fallen=$((stock3_before - stock3_after))
  check() {  # label, condition
    if eval "$2"; then echo "  ok   $1"; else echo "  FAIL $1"; failed=1; fi
  }
  check "product 2 grew by $grown; \"+\" calls sent $plus, in flight at the end at most $in_flight" \
    "[ $grown -le $plus ] && [ $grown -ge $((plus - in_flight)) ]"
  check "product 3 fell by $fallen; \"-\" calls sent $minus, in flight at the end at most $in_flight" \
    "[ $fallen -le $minus ] && [ $fallen -ge $((minus - in_flight)) ]"
  check "product 4's price is $price_after, was $price_before (the deltas move it by one cent and back)" \
    "awk -v a=$price_after -v b=$price_before 'BEGIN { a = int(a * 100 + 0.5); b = int(b * 100 + 0.5); exit !(a == b || a == b + 1) }'"
fi
bench_stop_server
echo "  front end stopped with exit code $server_exit"
[ "$server_exit" = 0 ] || failed=1
[ "$failed" = 0 ] && echo "RESULT: passed" || echo "RESULT: FAILED (see above; PEDIDOS_SOAK_KEEP=1 keeps $work)"
exit "$failed"
