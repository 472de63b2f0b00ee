# One line per fuzz target: obx_fuzzer(<name> <program sources under src/>)
obx_fuzzer(gguf modelinfo/gguf_reader.cpp common/utf8.cpp common/json.cpp common/console.cpp)
obx_fuzzer(request server/conn.cpp server/http_request.cpp common/utf8.cpp common/values.cpp common/json.cpp)
