-- wrk script of bench/run's "P3 create a file": POST /api/matters with a
-- one-byte text file of a new name each time, in the storage given as the
-- script's argument (wrk ... URL -- SID [TOKENS]). The Authorization header
-- comes from wrk's -H, or in turn from the file TOKENS. Names stay unique
-- across threads and across wrk runs.

local threads = 0
-- Two runs may start within the same second: some randomness besides.
local urandom = io.open("/dev/urandom", "rb")
local run = string.format("%d-%02x%02x%02x%02x", os.time(), urandom:read(4):byte(1, 4))
urandom:close()

function setup(thread)
   threads = threads + 1
   thread:set("tag", run .. "-" .. threads)
end

function init(args)
   sid = tonumber(args[1])
   if not sid then
      io.stderr:write("create_matter.lua: the storage id is missing (wrk ... URL -- SID)\n")
      os.exit(2)
   end
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
   count = 0
   -- A second argument names a file of tokens, one a line: the requests take
   -- them in turn, so that the files are spread over many owners.
   tokens = {}
   local file = args[2] and io.open(args[2], "r")
   if args[2] and not file then
      io.stderr:write("create_matter.lua: cannot read " .. args[2] .. "\n")
      os.exit(2)
   end
   if file then
      for line in file:lines() do
         if line ~= "" then tokens[#tokens + 1] = "Bearer " .. line end
      end
      file:close()
   end
end

function request()
   count = count + 1
   local body = string.format('{"sid":%d,"name":"p3-%s-%d.txt","size":1,"type":"text/plain"}',
                              sid, tag, count)
   if #tokens > 0 then
      wrk.headers["Authorization"] = tokens[(count % #tokens) + 1]
   end
   return wrk.format(nil, nil, nil, body)
end
