-- Heartbeats as watchers send them: each wrk thread posts to its own bucket (HB_PREFIX,
-- default "hb-", then 0 .. 3; the buckets exist beforehand) with timestamps 1 ms apart. The
-- data stay the same, so every heartbeat merges into the bucket's last event, unless HB_RUN
-- is set: then the title changes every HB_RUN heartbeats, so that one in HB_RUN starts a new
-- event. HB_BASE_AGO (seconds, default 3600) places the first timestamp before now; a later
-- run against the same buckets needs a smaller value so that its heartbeats follow the
-- earlier ones. HB_DELAY_MS, when set, paces each connection (a pause before every request).
local next_thread = 0

function setup(thread)
  thread:set("bucket", (os.getenv("HB_PREFIX") or "hb-") .. (next_thread % 4))
  next_thread = next_thread + 1
end

function init(args)
  base = os.time() - tonumber(os.getenv("HB_BASE_AGO") or "3600")
  pause = tonumber(os.getenv("HB_DELAY_MS") or "0")
  run = tonumber(os.getenv("HB_RUN") or "0")
  path = "/api/0/buckets/" .. bucket .. "/heartbeat?pulsetime=120"
  headers = {["Content-Type"] = "application/json"}
  counter = 0
end

function request()
  counter = counter + 1
  local stamp = os.date("!%Y-%m-%dT%H:%M:%S", base + math.floor(counter / 1000)) ..
                string.format(".%03dZ", counter % 1000)
  local title = "bench.cpp"
  if run > 0 then title = "file-" .. math.floor(counter / run) .. ".cpp" end
  local body = '{"timestamp":"' .. stamp .. '","duration":0,"data":{"app":"editor","title":"' .. title .. '"}}'
  return wrk.format("POST", path, headers, body)
end

if tonumber(os.getenv("HB_DELAY_MS") or "0") > 0 then
  function delay()
    return pause
  end
end
