#include "launch/launch.h"

#include <cstdio>
#include <string>
#include <vector>

#include "settings/limits.h"
#include "settings/settings.h"

int obx_entry(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    Settings s = parse_args_or_exit(a);
    if (s.version) {
        printf("%s\n", ObxVersion);
        return 0;
    }
    return 0;
}
