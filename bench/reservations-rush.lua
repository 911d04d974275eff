-- wrk script of the bookings rush (run-bookings.sh): every request books the
-- same three items as one bulk, as bench/reservations-post.lua does, and the
-- answers are counted by status: done() prints "statuses 201=N 503=N other=N".
--   BENCH_ITEM_IDS  three item ids, comma-separated (e.g. "2,3,4")
--   BENCH_USER_ID   the booking user's id

local items = os.getenv("BENCH_ITEM_IDS")
local user = os.getenv("BENCH_USER_ID")
if not items or not user then
  error("BENCH_ITEM_IDS and BENCH_USER_ID must be set")
end

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.body = '{"reservations":[{"item_ids":[' .. items .. '],"user_id":' .. user ..
  ',"start_datetime":"2026-06-01T10:00:00+09:00","end_datetime":"2026-06-01T11:30:00+09:00"' ..
  ',"reservation_desc":"定例会議 (週次)"}]}'

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

created, busy, other = 0, 0, 0
function response(status, headers, body)
  if status == 201 then
    created = created + 1
  elseif status == 503 then
    busy = busy + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local c, b, o = 0, 0, 0
  for _, t in ipairs(threads) do
    c = c + t:get("created")
    b = b + t:get("busy")
    o = o + t:get("other")
  end
  io.write(string.format("statuses 201=%d 503=%d other=%d\n", c, b, o))
end
