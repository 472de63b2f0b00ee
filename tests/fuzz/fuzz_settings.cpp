// libFuzzer target: the settings-file loader. The bytes are written to a file,
// read back as a settings object, applied to a settings record, and the record
// is written out again as a settings file would be.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.h"
#include "settings/configfile.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/obx_fuzz_settings_" + std::to_string(getpid()) + ".obxs";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    json obj;
    std::string err;
    if (!read_settings_object(path, obj, err)) return 0;
    Settings rec;
    try {
        settings_update_from_json(rec, obj);
    } catch (const std::exception &) {
        return 0; // a value of the wrong kind is refused
    }
    json_dumps(settings_to_json(rec));
    convert_args_to_template(settings_to_json(rec));
    return 0;
}
