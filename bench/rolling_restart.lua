-- wrk script for bench/rolling_restart.sh: POSTs one SOAP call (the envelope
-- and the SOAP action from PEDIDOS_BENCH_BODY_FILE and PEDIDOS_BENCH_ACTION)
-- and counts every answer by its status, and the answers whose result is
-- true. done() prints, one per line:
--   STATUS <code> <count>
--   TRUE <count>
--   ERRORS connect=.. read=.. write=.. timeout=..   (calls that got no answer)
local file = assert(io.open(os.getenv("PEDIDOS_BENCH_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "text/xml"
wrk.headers["SOAPAction"] = os.getenv("PEDIDOS_BENCH_ACTION")

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

function init(args)
  statuses = {}
  answered_true = 0
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if body:find(">true</return>", 1, true) then answered_true = answered_true + 1 end
end

function done(summary, latency, requests)
  local total = {}
  local trues = 0
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + count end
    trues = trues + thread:get("answered_true")
  end
  for status, count in pairs(total) do io.write(string.format("STATUS %d %d\n", status, count)) end
  io.write(string.format("TRUE %d\n", trues))
  io.write(string.format("ERRORS connect=%d read=%d write=%d timeout=%d\n", summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout))
end
