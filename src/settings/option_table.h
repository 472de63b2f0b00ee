// The option table's row type, published for the subsystems that are driven
// by the same table (the launcher builds its controls' mapping and its file
// actions from it). The rows themselves are in options.def.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "settings/settings.h"

enum Arity { FLAG, ONE, OPTIONAL, PLUS, STAR, EXACT, ONE_AS_LIST, POSITIONAL };
enum Group { GENERAL, ADVANCED, HORDE, IMAGE, WHISPER, TTS, EMBEDDINGS, ADMIN, DEPRECATED };


struct OptionSpec;
using Assign = std::function<std::string(Settings &, const std::vector<std::string> &, const OptionSpec &)>;

struct OptionSpec {
    const char *field;
    const char *spellings;
    Arity arity;
    int count;
    const char *konst;
    const char *choices;
    int lo, hi;
    const char *metavar;
    Group group;
    bool hidden;
    const char *help;
    Assign assign;
    std::function<json(const Settings &)> to_json;
    std::function<void(Settings &, const json &)> from_json;

    // The texts of `list` between the `sep`s; none for an empty list.
    static std::vector<std::string> split(const char *list, char sep) {
        std::vector<std::string> out;
        std::string s = list;
        size_t start = 0;
        while (!s.empty()) {
            size_t cut = s.find(sep, start);
            out.push_back(s.substr(start, cut - start));
            if (cut == std::string::npos) break;
            start = cut + 1;
        }
        return out;
    }
    std::vector<std::string> names() const { return split(spellings, '|'); }
    // The texts the "choices" column allows; none when any value goes.
    std::vector<std::string> choice_list() const { return split(choices, ','); }
    std::string display() const { return *spellings ? names()[0] : field; }
};


// Every option of options.def, in table order.
const std::vector<OptionSpec> &option_table();

// The row of a settings field, or nullptr when no option has that field.
const OptionSpec *find_option(const std::string &field);
