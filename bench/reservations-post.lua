-- wrk script of the loopback runs: every request books the same three items
-- as one bulk (POST /v0/reservations?table_id=N, N in the URL given to wrk).
-- The item ids and the user come from the environment, set by
-- run-loopback.sh after it seeded them:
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
