-- wrk script: a weighted mix of requests, read from a manifest, with every
-- answer counted by what it says.
--
-- PEDIDOS_SOAK_MANIFEST names a file with one request per line, fields
-- separated by tabs:
--   NAME  WEIGHT  METHOD  PATH  SOAPACTION  BODY_FILE
-- (SOAPACTION and BODY_FILE are "-" for none). Each thread walks the weighted
-- list in an order of its own, so every connection sends every kind.
--
-- Each answer is sorted by its status and content: a SOAP response by its
-- operation and result, a fault by its fault string, a page by its kind. The
-- outcomes the operations define for the mix are listed in `expected`, and
-- PEDIDOS_SOAK_EXPECT may add more, separated by "|" (for a run that sends
-- other calls); anything else is marked UNEXPECTED in the report. done() prints, one per line:
--   SUMMARY requests=.. seconds=.. rps=.. p50_us=.. p90_us=.. p99_us=.. max_us=..
--           connect=.. read=.. write=.. timeout=.. status=..
--   SENT <name> <count>              requests sent, by manifest name
--   ANSWER <count> <outcome>         answers, by outcome
--   UNEXPECTED <count> <outcome>     answers no operation defines

local manifest = os.getenv("PEDIDOS_SOAK_MANIFEST")

local function read_file(path)
  local file = assert(io.open(path, "rb"))
  local data = file:read("*a")
  file:close()
  return data
end

local kinds = {}    -- name, method, path, headers, body
local weights = {}  -- parallel to kinds
do
  for line in io.lines(manifest) do
    if line ~= "" and line:sub(1, 1) ~= "#" then
      local f = {}
      for field in line:gmatch("[^\t]+") do f[#f + 1] = field end
      assert(#f == 6, "manifest line needs 6 tab-separated fields: " .. line)
      local headers = {}
      local body = nil
      if f[5] ~= "-" then headers["SOAPAction"] = f[5] end
      if f[6] ~= "-" then
        body = read_file(f[6])
        headers["Content-Type"] = "text/xml"
      end
      kinds[#kinds + 1] = {name = f[1], method = f[3], path = f[4], headers = headers, body = body}
      weights[#weights + 1] = tonumber(f[2])
    end
  end
end

-- Outcomes the operations define for the mix's calls.
local expected = {
  ["MontaPedidos: Pedidos encaminhados aos fornecedores com sucesso!"] = true,
  ["AtualizarEstoqueProduto: true"] = true,
  ["AlterarStatusPedido: Pedido atualizado com sucesso!"] = true,
  ["IdentificaFornecedor: true"] = true,
  ["SAS_GetProviderNames: 5 names"] = true,
  ["SAS_GetRecords: packet"] = true,
  ["SAS_ApplyUpdates: ErrorCount 0"] = true,
  -- Two deltas of the same direction met: the second finds the row changed.
  ["SAS_ApplyUpdates: ErrorCount 1, Record not found or changed by another user"] = true,
  -- The same, when the second one had to wait for the first one's row lock:
  -- the record fails with the database's message.
  ["SAS_ApplyUpdates: ErrorCount 1, deadlock, update conflicts with concurrent update"] = true,
  ["SAS_RowRequest: packet"] = true,
  ["SAS_GetParams: packed list"] = true,
  ["SAS_GetParams: nil"] = true,
  ["SAS_DataRequest: nil"] = true,
  ["fault: sqlPedidos: Cannot perform this operation on an open dataset"] = true,
  ["page: service page"] = true,
  ["page: WSDL document"] = true,
  ["page: port type listing"] = true,
  ["page: WS-Inspection"] = true,
}

for outcome in (os.getenv("PEDIDOS_SOAK_EXPECT") or ""):gmatch("[^|]+") do expected[outcome] = true end

-- Per thread: the requests in their order, and the counts.
local sequence = {}
local position = 0
sent = {}
answers = {}

local b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local b64_value = {}
for i = 1, 64 do b64_value[b64:byte(i)] = i - 1 end
local function base64_decode(text)
  local out, bits, count = {}, 0, 0
  for i = 1, #text do
    local v = b64_value[text:byte(i)]
    if v then
      bits = bits * 64 + v
      count = count + 1
      if count == 4 then
        local a = math.floor(bits / 65536) % 256
        local b = math.floor(bits / 256) % 256
        local c = bits % 256
        out[#out + 1] = string.char(a, b, c)
        bits, count = 0, 0
      end
    end
  end
  if count == 3 then
    bits = bits * 64
    out[#out + 1] = string.char(math.floor(bits / 65536) % 256, math.floor(bits / 256) % 256)
  elseif count == 2 then
    bits = bits * 4096
    out[#out + 1] = string.char(math.floor(bits / 65536) % 256)
  end
  return table.concat(out)
end

local function excerpt(text)
  local short = (text or ""):sub(1, 80):gsub("%s+", " "):gsub("^ ", ""):gsub(" $", "")
  return short
end

local function classify(status, body)
  if status ~= 200 then return "status " .. status .. ": " .. excerpt(body) end
  body = body or ""
  local fault = body:match("<faultstring>(.-)</faultstring>")
  if fault then return "fault: " .. fault end
  local operation = body:match("<NS1:([%w_]+)Response")
  if operation then
    if operation == "MontaPedidos" or operation == "AlterarStatusPedido" then
      return operation .. ": " .. (body:match("<return[^>]*>(.-)</return>") or "(no return)")
    elseif operation == "AtualizarEstoqueProduto" then
      return operation .. ": " .. (body:match("<return[^>]*>(.-)</return>") or "(no return)")
    elseif operation == "IdentificaFornecedor" then
      local result = body:match("<return[^>]*>(.-)</return>") or "(no return)"
      if result == "true" and not body:match("<Codigo[^>]*>%d+</Codigo>") then
        return operation .. ": true without a code"
      end
      return operation .. ": " .. result
    elseif operation == "SAS_GetProviderNames" then
      local _, names = body:gsub("<item>", "")
      return operation .. ": " .. names .. " names"
    elseif operation == "SAS_ApplyUpdates" then
      local errors = body:match("<ErrorCount[^>]*>(%-?%d+)</ErrorCount>") or "?"
      if errors == "0" then
        if body:match('<return xsi:nil="true"/>') then return operation .. ": ErrorCount 0" end
        return operation .. ": ErrorCount 0 with an error packet"
      end
      local packet = body:match('<return xsi:type="xsd:base64Binary">(.-)</return>')
      local decoded = packet and base64_decode(packet:gsub("&#13;", "")) or ""
      local message = decoded:match("Record not found or changed by another user")
          or decoded:match("Update affected more than 1 record%.")
          or (decoded:match("update conflicts with concurrent update") and
              "deadlock, update conflicts with concurrent update")
          or "another message"
      return operation .. ": ErrorCount " .. errors .. ", " .. message
    elseif operation == "SAS_GetRecords" or operation == "SAS_RowRequest" then
      if body:match('<return xsi:type="xsd:base64Binary">') then return operation .. ": packet" end
      return operation .. ": no packet"
    elseif operation == "SAS_GetParams" then
      if body:match("<NS1:return[^>]*VarArrayType") then return operation .. ": packed list" end
      if body:match('<return xsi:nil="true"/>') then return operation .. ": nil" end
      return operation .. ": other"
    elseif operation == "SAS_DataRequest" then
      if body:match('<return xsi:nil="true"/>') then return operation .. ": nil" end
      return operation .. ": not nil"
    end
    return operation .. ": answered"
  end
  if body:match("<definitions") or body:match("<wsdl:definitions") then return "page: WSDL document" end
  if body:match("<inspection") then return "page: WS-Inspection" end
  if body:match("<html") then
    if body:match("<title>[^<]*</title>") and body:match("Port Type") then return "page: port type listing" end
    return "page: service page"
  end
  return "200 other: " .. excerpt(body)
end

function init(args)
  -- A weighted order, shuffled once per thread with a seed of its own.
  for i, kind in ipairs(kinds) do
    kind.request = wrk.format(kind.method, kind.path, kind.headers, kind.body)
    for _ = 1, weights[i] do sequence[#sequence + 1] = i end
  end
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
  for i = #sequence, 2, -1 do
    local j = math.random(i)
    sequence[i], sequence[j] = sequence[j], sequence[i]
  end
  position = math.random(#sequence) - 1
end

function request()
  position = position % #sequence + 1
  local kind = kinds[sequence[position]]
  sent[kind.name] = (sent[kind.name] or 0) + 1
  return kind.request
end

-- With PEDIDOS_SOAK_DUMP set to a folder, the first answers of each
-- unexpected outcome are kept there, a few per thread, for a closer look.
local dump = os.getenv("PEDIDOS_SOAK_DUMP")
local dumped = 0

function response(status, headers, body)
  local outcome = classify(status, body)
  answers[outcome] = (answers[outcome] or 0) + 1
  if dump and not expected[outcome] and dumped < 5 then
    dumped = dumped + 1
    local file = io.open(string.format("%s/unexpected-%s-%d.txt", dump, tostring({}):match("0x(%x+)") or "x", dumped), "wb")
    if file then
      file:write(outcome, "\n", status, "\n", body or "", "\n")
      file:close()
    end
  end
end

local threads = {}
function setup(thread)
  threads[#threads + 1] = thread
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
      "SUMMARY requests=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
      "connect=%d read=%d write=%d timeout=%d status=%d\n",
      summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
      e.connect, e.read, e.write, e.timeout, e.status))
  local total_sent, total_answers = {}, {}
  for _, thread in ipairs(threads) do
    for name, n in pairs(thread:get("sent") or {}) do total_sent[name] = (total_sent[name] or 0) + n end
    for outcome, n in pairs(thread:get("answers") or {}) do
      total_answers[outcome] = (total_answers[outcome] or 0) + n
    end
  end
  local names = {}
  for name in pairs(total_sent) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do io.write(string.format("SENT %s %d\n", name, total_sent[name])) end
  local outcomes = {}
  for outcome in pairs(total_answers) do outcomes[#outcomes + 1] = outcome end
  table.sort(outcomes)
  for _, outcome in ipairs(outcomes) do
    local tag = expected[outcome] and "ANSWER" or "UNEXPECTED"
    io.write(string.format("%s %d %s\n", tag, total_answers[outcome], outcome))
  end
end
