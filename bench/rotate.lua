-- wrk script of bench/run for requests that must differ from one to the
-- next: GET each line of a file in turn (wrk ... URL -- FILE), a line being
-- "PATH" or "PATH<TAB>TOKEN" (sent as "Authorization: Bearer TOKEN").
-- Each thread starts at its own place in the file, so that consecutive
-- requests, across threads too, ask for different lines.

local threads = 0

function setup(thread)
   thread:set("first", threads)
   threads = threads + 1
end

function init(args)
   local file = args[1] and io.open(args[1], "r")
   if not file then
      io.stderr:write("rotate.lua: no requests file (wrk ... URL -- FILE)\n")
      os.exit(2)
   end
   requests = {}
   for line in file:lines() do
      local path, token = line:match("^([^\t]+)\t?(.*)$")
      if path then
         local headers = {}
         if token ~= "" then headers["Authorization"] = "Bearer " .. token end
         requests[#requests + 1] = wrk.format("GET", path, headers)
      end
   end
   file:close()
   if #requests == 0 then
      io.stderr:write("rotate.lua: " .. args[1] .. " holds no request\n")
      os.exit(2)
   end
   -- Threads start a prime stride apart; "first" was set before init ran.
   next_request = (first * 7919) % #requests
end

function request()
   next_request = next_request % #requests + 1
   return requests[next_request]
end
