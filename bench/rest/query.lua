-- Posts the query body in the file QUERY_BODY to QUERY_PATH (default /api/0/query), over and
-- over on each connection.
local f = assert(io.open(os.getenv("QUERY_BODY"), "rb"))
local body = f:read("*a")
f:close()
local path = os.getenv("QUERY_PATH") or "/api/0/query"
local headers = {["Content-Type"] = "application/json"}

function request()
  return wrk.format("POST", path, headers, body)
end
