-- wrk script: POSTs one SOAP call. The envelope and the SOAP action come from
-- the environment (PEDIDOS_BENCH_BODY_FILE, PEDIDOS_BENCH_ACTION).
local file = assert(io.open(os.getenv("PEDIDOS_BENCH_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "text/xml"
wrk.headers["SOAPAction"] = os.getenv("PEDIDOS_BENCH_ACTION")

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout))
end
