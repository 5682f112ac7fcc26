-- wrk script: POST GetPage to one page request object (ID and TOKEN from the environment).
wrk.method = "POST"
wrk.path = "/api/objects/" .. os.getenv("ZR_OBJECT") .. "/GetPage"
wrk.body = '{"template":"small.hts"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("ZR_TOKEN")
