# One line per fuzz target: obx_fuzzer(<name> <sources, relative to src/>); engine
# sources are ../enginelib/<folder>/<file>.
obx_fuzzer(gguf modelinfo/gguf_reader.cpp common/utf8.cpp common/json.cpp common/console.cpp)
obx_fuzzer(gguf_scan modelinfo/gguf_reader.cpp modelinfo/fitting.cpp modelinfo/gpu_tables.cpp common/utf8.cpp common/json.cpp common/console.cpp)
obx_fuzzer(request server/conn.cpp server/http_request.cpp common/utf8.cpp common/values.cpp common/json.cpp)
obx_fuzzer(arrival server/reader_loop.cpp server/conn.cpp server/http_request.cpp common/utf8.cpp common/values.cpp common/json.cpp)
obx_fuzzer(json common/json.cpp common/objliteral.cpp common/utf8.cpp)
obx_fuzzer(translate translate/dialects.cpp translate/chat.cpp translate/tools.cpp common/json.cpp common/utf8.cpp common/values.cpp common/console.cpp)
obx_fuzzer(settings settings/configfile.cpp settings/settings.cpp common/atomicfile.cpp common/console.cpp common/json.cpp common/utf8.cpp common/values.cpp)
obx_fuzzer(safetensors ../enginelib/image/safetensors.cpp)
obx_fuzzer(speech_text ../enginelib/speech/speech_text.cpp common/utf8.cpp)
obx_fuzzer(file_upload server/file_upload.cpp server/comfyui_uploads.cpp common/base64.cpp common/utf8.cpp common/console.cpp common/json.cpp)
obx_fuzzer(png_text common/png_text.cpp common/png.cpp common/utf8.cpp)
