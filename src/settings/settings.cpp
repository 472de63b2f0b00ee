// The settings record: option table, command-line parser, help screen,
// settings-file conversion and the legacy rewrite.
#include "settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "common/values.h"
#include "settings/limits.h"
#include "settings/option_table.h"

Settings args;

// ---------------------------------------------------------------- thread count

int default_threads_for(int cpu_count, const std::string &cpu_description, std::string *note) {
    // Counts two logical processors per core. A count of 0, which the standard library returns
    // when it cannot tell, ends up as 1 here, so the result is at least one thread.
    int physical = cpu_count > 1 ? cpu_count / 2 : 1;
    // Up to three cores are all used; from four on, one is left free. 8 logical processors give 4
    // cores and 3 threads, 16 give 8 cores and 7 threads.
    int threads = physical <= 3 ? physical : std::max(3, physical - 1);
    // The Intel limit is applied before the 48 limit, so an Intel machine never produces the note:
    // 32 logical processors go to 16, then 15, then 8.
    if (cpu_description.find("Intel") != std::string::npos) threads = std::min(threads, 8);
    // Reached from 50 cores up: 128 logical processors give 64 cores and 63 threads, which become
    // 48. The note is built before the assignment because it reports the uncapped number.
    if (threads > 48) {
        if (note)
            *note = "Auto CPU Threads capped at 48 (instead of " + std::to_string(threads) +
                    "). You can override this by passing an explicit number of --threads.";
        threads = 48;
    }
    return threads;
}

// Returns the text after the colon of whichever matching line comes first; a vendor line such as
// "GenuineIntel" also contains the "Intel" that default_threads_for looks for. When the file
// cannot be opened the result is empty and the Intel limit does not apply.
static std::string cpu_description() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0 || line.rfind("vendor_id", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 1);
        }
    return "";
}

int get_default_threads() {
    // The static is initialised once even with several threads calling, so the processor query
    // runs a single time and the note is printed at most once per process.
    static const int threads = [] {
        std::string note;
        int t = default_threads_for((int)std::thread::hardware_concurrency(), cpu_description(), &note);
        if (!note.empty()) utfprint(note);
        return t;
    }();
    return threads;
}

// ---------------------------------------------------------------- value conversion

namespace {

const char *group_heading(Group g) {
    switch (g) {
    case ADVANCED: return "Advanced Commands";
    case HORDE: return "Horde Worker Commands";
    case IMAGE: return "Image Generation Commands";
    case WHISPER: return "Whisper Transcription Commands";
    case TTS: return "TTS Narration Commands";
    case EMBEDDINGS: return "Embeddings Model Commands";
    case ADMIN: return "Administration Commands";
    case DEPRECATED: return "Deprecated Commands, DO NOT USE!";
    default: return "";
    }
}

// A setting's whole number: decimal text within the int range.
bool parse_int_text(const std::string &t, long long &out) {
    // The range test is what lets callers cast the long long to int without losing digits.
    return digits_to_whole(t, out) && out >= INT32_MIN && out <= INT32_MAX;
}

// Accepts what strtod reads plus trailing blanks, but no leading ones: "1.5 " passes, " 1.5" and
// "1.5x" do not. `out` may already be overwritten when the result is false, so callers must look
// at the result first.
bool parse_real_text(const std::string &t, double &out) {
    if (t.empty()) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise make a good number fail. With it cleared, "1e999" is refused.
    errno = 0;
    out = strtod(t.c_str(), &end);
    while (end && *end && isspace((unsigned char)*end)) end++;
    return end && *end == 0 && !isspace((unsigned char)t[0]) && errno != ERANGE;
}

// One element of a value, converted to the field's element type.
std::string convert_elem(const std::string &text, int &out, const OptionSpec &o) {
    // A row has a range only when lo is below hi; equal bounds mean any int goes, and they also
    // select the other wording for text that is no number. With a range of 1 to 8, "9" yields
    // "must be within [1, 8]". An empty return text means success here and in the other
    // converters.
    long long v;
    if (!parse_int_text(text, v))
        return o.lo < o.hi ? "must be a valid int" : "invalid int value: '" + text + "'";
    if (o.lo < o.hi && (v < o.lo || v > o.hi))
        return "must be within [" + std::to_string(o.lo) + ", " + std::to_string(o.hi) + "]";
    out = (int)v;
    auto ch = o.choice_list();
    if (!ch.empty()) {
        bool found = false;
        std::string list;
        for (auto &c : ch) {
            long long cv;
            // Choices are compared as numbers rather than as text, so the spelling of the value
            // does not have to equal the spelling in the table.
            if (parse_int_text(c, cv) && cv == v) found = true;
            list += (list.empty() ? "" : ", ") + c;
        }
        if (!found) return "invalid choice: " + std::to_string(v) + " (choose from " + list + ")";
    }
    return "";
}

std::string convert_elem(const std::string &text, double &out, const OptionSpec &) {
    if (!parse_real_text(text, out)) return "invalid float value: '" + text + "'";
    return "";
}

std::string convert_elem(const std::string &text, std::string &out, const OptionSpec &o) {
    auto ch = o.choice_list();
    if (!ch.empty() && std::find(ch.begin(), ch.end(), text) == ch.end()) {
        std::string list;
        for (auto &c : ch) list += (list.empty() ? "'" : ", '") + c + "'";
        return "invalid choice: '" + text + "' (choose from " + list + ")";
    }
    out = text;
    return "";
}

// The command-line side of a table row, picked by the field's type at compile time. Values are
// converted into a temporary and stored after success, so an error leaves the field as it was.
// Scalar types read v.at(0), which throws on an empty list; the parser therefore makes sure one
// value exists for the options that need one.
template <typename T> std::string assign_value(T &field, const std::vector<std::string> &v, const OptionSpec &o) {
    if constexpr (std::is_same_v<T, bool>) {
        (void)v, (void)o;
        field = true;
        return "";
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
        T val{};
        std::string err = convert_elem(v.at(0), val, o);
        if (err.empty()) field = val;
        return err;
    } else if constexpr (std::is_same_v<T, OptText>) {
        std::string val;
        std::string err = convert_elem(v.at(0), val, o);
        if (err.empty()) field = val;
        return err;
    } else {
        // Lists, optional or not.
        using List = std::conditional_t<std::is_same_v<T, TextList> || std::is_same_v<T, TextListOrEmpty> ||
                                            std::is_same_v<T, RealList>,
                                        T, typename T::value_type>;
        // Collected aside, then assigned as a whole: an option written twice keeps the later list,
        // not both joined. With no values, as a STAR option allows, the field gets an empty list;
        // for an optional type that is different from absent, and is saved as [] instead of null.
        List list;
        for (auto &text : v) {
            typename List::value_type val{};
            std::string err = convert_elem(text, val, o);
            if (!err.empty()) return err;
            list.push_back(val);
        }
        field = list;
        return "";
    }
}

// ---- settings-file values

template <typename E> json elem_to_json(const E &e) { return json(e); }

template <typename T> json value_to_json(const T &v) {
    if constexpr (std::is_same_v<T, OptText> || std::is_same_v<T, OptTextList> || std::is_same_v<T, OptIntList> ||
                  std::is_same_v<T, OptRealList>) {
        return v ? json(*v) : json(nullptr);
    } else if constexpr (std::is_same_v<T, TextListOrEmpty>) {
        // The empty text written here is read back by json_to_list as an empty list, so the value
        // survives a save and load.
        return v.empty() ? json("") : json(static_cast<const TextList &>(v));
    } else {
        return json(v);
    }
}

// Near types are accepted: true becomes 1, 7.9 is cut to 7, and the text "12" becomes 12. Null,
// lists and objects are refused, which makes value_from_json keep the old number.
bool json_to_elem(const json &j, int &out) {
    if (j.is_boolean()) { out = j.get<bool>(); return true; }
    if (j.is_number_integer() || j.is_number_unsigned()) { out = (int)j.get<long long>(); return true; }
    if (j.is_number_float()) { out = (int)j.get<double>(); return true; }
    long long v;
    if (j.is_string() && parse_int_text(j.get<std::string>(), v)) { out = (int)v; return true; }
    return false;
}

bool json_to_elem(const json &j, double &out) {
    if (j.is_number()) { out = j.get<double>(); return true; }
    if (j.is_string() && parse_real_text(j.get<std::string>(), out)) return true;
    return false;
}

bool json_to_elem(const json &j, std::string &out) {
    if (j.is_string()) { out = j.get<std::string>(); return true; }
    // A number given for a text field is kept as its JSON text, so 5001 becomes "5001".
    if (j.is_number()) { out = json_dumps(j); return true; }
    return false;
}

// One element that cannot be converted fails the whole list. `out` is then partly filled, which is
// why value_from_json passes a local and copies it to the field after success.
template <typename L> bool json_to_list(const json &j, L &out) {
    out.clear();
    if (j.is_array()) {
        for (auto &e : j) {
            typename L::value_type v{};
            if (!json_to_elem(e, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    // Without this test an empty text would become a text list with one empty entry instead of an
    // empty list.
    if (j.is_string() && j.get<std::string>().empty()) return true;
    // A lone value counts as a list of one: 0.5 for a list of reals gives [0.5].
    typename L::value_type v{};
    if (!json_to_elem(j, v)) return false;
    out.push_back(v);
    return true;
}

// The settings-file side of a table row. Null empties texts, lists and optionals and turns a bool
// off, but leaves int and double fields unchanged, since json_to_elem refuses it. For a bool, a
// number is true when it is not zero, and a non-empty text is true whatever it says, even "false".
template <typename T> void value_from_json(T &field, const json &j) {
    if constexpr (std::is_same_v<T, bool>) {
        if (j.is_boolean()) field = j.get<bool>();
        else if (j.is_null()) field = false;
        else if (j.is_number()) field = j.get<double>() != 0;
        else if (j.is_string()) field = !j.get<std::string>().empty();
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
        T v{};
        if (j.is_null() && std::is_same_v<T, std::string>) field = T{};
        else if (json_to_elem(j, v)) field = v;
    } else if constexpr (std::is_same_v<T, OptText>) {
        std::string v;
        if (j.is_null()) field.reset();
        else if (json_to_elem(j, v)) field = v;
    } else if constexpr (std::is_same_v<T, TextList> || std::is_same_v<T, TextListOrEmpty> ||
                         std::is_same_v<T, RealList>) {
        T v;
        if (j.is_null()) field.clear();
        else if (json_to_list(j, v)) field = v;
    } else {
        typename T::value_type v;
        if (j.is_null()) field.reset();
        else if (json_to_list(j, v)) field = v;
    }
}

} // namespace

// Each OPT row of options.def expands to one OptionSpec whose three lambdas name the same Settings
// member, so the member's type picks the branch in the templates above. The table is built on the
// first call and never changes, so pointers to its rows stay valid. The row order decides the
// order of the help entries and of the keys in a saved file.
const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> table = {
#define OPT(field, Type, def, spell, arity, count, konst, choices, lo, hi, metavar, group, hidden, help)          \
    {#field, spell, arity, count, konst, choices, lo, hi, metavar, group, hidden, help,                          \
     [](Settings &s, const std::vector<std::string> &v, const OptionSpec &o) { return assign_value(s.field, v, o); }, \
     [](const Settings &s) { return value_to_json(s.field); },                                                   \
     [](Settings &s, const json &j) { value_from_json(s.field, j); }},
#include "settings/options.def"
#undef OPT
    };
    return table;
}

const OptionSpec *find_option(const std::string &field) {
    for (auto &o : option_table())
        if (field == o.field) return &o;
    return nullptr;
}

namespace {

// Sets of options that exclude each other (by field name).
const std::vector<std::vector<std::string>> exclusive_sets = {
    {"model", "model_param"},  {"port", "port_param"},
    {"usecublas", "usevulkan", "useclblast", "usecpu", "noblas"},
    {"showgui", "skiplauncher"}, {"usemmap", "nommap"}, {"sdvae", "sdvaeauto"}, {"sdquant", "sdlora"},
};

// Lets "-1" or "-0.5" be taken as the value of an option or as a positional instead of starting a
// new option. A lone "-" is neither a number nor an option and so also counts as a value.
bool looks_like_negative_number(const std::string &a) {
    if (a.size() < 2 || a[0] != '-') return false;
    double d;
    return parse_real_text(a, d);
}

bool looks_like_option(const std::string &a) { return a.size() > 1 && a[0] == '-' && !looks_like_negative_number(a); }

// Fills lines word by word. `indent` counts towards the width but is written in front of
// continuation lines alone, since the caller has already moved to that column. Runs of spaces
// shrink to one, and a word longer than the room left gets a line to itself, uncut.
std::string wrap(const std::string &text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t sp = text.find(' ', start);
        std::string word = text.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        start = sp == std::string::npos ? text.size() : sp + 1;
        if (word.empty()) continue;
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

std::string option_invocation(const OptionSpec &o) {
    std::string names;
    for (auto &n : o.names()) names += (names.empty() ? "" : ", ") + n;
    std::string m = o.metavar;
    switch (o.arity) {
    case FLAG: return names;
    case ONE: case ONE_AS_LIST: return names + " " + m;
    case OPTIONAL: return names + " [" + m + "]";
    case PLUS: return names + " " + m + " [" + m + " ...]";
    case STAR: return names + " [" + m + " ...]";
    case EXACT: {
        std::string s = names;
        for (int i = 0; i < o.count; i++) s += " " + m;
        return s;
    }
    case POSITIONAL: return o.field;
    }
    return names;
}

void add_help_entry(std::string &out, const std::string &inv, const std::string &help) {
    const size_t col = 24, width = 100;
    std::string line = "  " + inv;
    // The help text starts on the same line when the invocation has at most 20 characters (2 in
    // front, 2 behind, 24 in all). "-h, --help" makes 12 with its indent and is padded by 12 more;
    // a longer one pushes the help to the next line.
    if (line.size() + 2 <= col) out += line + std::string(col - line.size(), ' ');
    else out += line + "\n" + std::string(col, ' ');
    out += wrap(help, col, width) + "\n";
}

} // namespace

std::string usage_text() { return "usage: ombrel [-h] [options] [model_param] [port_param]\n"; }

std::string help_text() {
    std::string out = usage_text() + "\nOmbrel Server - Version " + std::string(ObxVersion) + "\n";
    out += "\npositional arguments:\n";
    for (auto &o : option_table())
        if (o.arity == POSITIONAL) add_help_entry(out, o.field, o.help);
    out += "\noptions:\n";
    add_help_entry(out, "-h, --help", "show this help message and exit");
    for (auto &o : option_table())
        if (o.group == GENERAL && !o.hidden && o.arity != POSITIONAL) add_help_entry(out, option_invocation(o), o.help);
    // DEPRECATED is left out of this list, so those options still parse but do not show on the
    // help screen.
    for (Group g : {ADVANCED, HORDE, IMAGE, WHISPER, TTS, EMBEDDINGS, ADMIN}) {
        out += std::string("\n") + group_heading(g) + ":\n";
        for (auto &o : option_table())
            if (o.group == g && !o.hidden) add_help_entry(out, option_invocation(o), o.help);
    }
    return out;
}

// Walks the arguments once, filling a local record, then assigns positionals, checks exclusive
// options and reports unknown arguments. `out` is written at the very end, so after an error or a
// help request it still holds what the caller passed. A help request comes back with ok false and
// exit code 0, so callers must test both.
ParseResult parse_command_line(const std::vector<std::string> &argv, Settings &out) {
    const auto &table = option_table();
    Settings s;
    std::vector<std::string> given; // fields given, in order
    std::vector<std::string> positionals, unrecognized;
    auto fail = [&](const std::string &msg) {
        ParseResult r;
        r.exit_code = 2;
        r.output = usage_text() + "ombrel: error: " + msg + "\n";
        return r;
    };

    bool only_positionals = false;
    for (size_t i = 0; i < argv.size(); i++) {
        const std::string &a = argv[i];
        if (only_positionals || !looks_like_option(a)) {
            positionals.push_back(a);
            continue;
        }
        if (a == "--") { only_positionals = true; continue; }
        // Help is answered when it is reached: an error in an earlier argument wins over it, while
        // whatever follows it is not looked at.
        if (a == "-h" || a == "--help") {
            ParseResult r;
            r.exit_code = 0;
            r.output = help_text();
            return r;
        }
        std::string name = a, inline_value;
        bool has_inline = false;
        // Splitting at the first "=" lets the value contain more of them: "--name=a=b" gives
        // "a=b". With a single dash the text is not split and stays part of the name.
        size_t eq = a.find('=');
        if (eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            inline_value = a.substr(eq + 1);
            has_inline = true;
        }
        // Exact spelling first, then a unique prefix of a long option.
        const OptionSpec *spec = nullptr;
        std::vector<std::string> prefix_hits;
        const OptionSpec *prefix_spec = nullptr;
        for (auto &o : table) {
            for (auto &n : o.names()) {
                // The search goes on after a prefix hit because an exact spelling, wherever it
                // stands in the table, must win over longer ones that start the same way. Hits are
                // counted per spelling, so a prefix shared by two spellings of one option is
                // ambiguous too.
                if (n == name) spec = &o;
                else if (name.size() > 2 && n.rfind(name, 0) == 0) {
                    prefix_hits.push_back(n);
                    prefix_spec = &o;
                }
            }
        }
        if (!spec && prefix_hits.size() == 1) spec = prefix_spec;
        if (!spec && prefix_hits.size() > 1) {
            std::string list;
            for (auto &h : prefix_hits) list += (list.empty() ? "" : ", ") + h;
            return fail("ambiguous option: " + name + " could match " + list);
        }
        if (!spec) {
            // Reported after the loop, so errors found before then come first. Values written
            // after an unknown option are not skipped with it and become positionals.
            unrecognized.push_back(a);
            continue;
        }
        // Gather the values that follow.
        std::vector<std::string> vals;
        if (has_inline) vals.push_back(inline_value);
        size_t j = i + 1;
        // Takes values up to `max` and stops early at the next option or at "--". PLUS and STAR
        // have no limit, so they also swallow a model file written behind them unless "--" or
        // another option stands in between.
        auto take_more = [&](size_t max) {
            while (vals.size() < max && j < argv.size() && !looks_like_option(argv[j]) && argv[j] != "--")
                vals.push_back(argv[j++]);
        };
        std::string arg_name = "argument " + spec->display() + ": ";
        switch (spec->arity) {
        case FLAG:
            if (has_inline) return fail(arg_name + "ignored explicit argument '" + inline_value + "'");
            break;
        case ONE:
            if (!has_inline) take_more(1);
            if (vals.size() != 1) return fail(arg_name + "expected one argument");
            break;
        case ONE_AS_LIST:
            if (!has_inline) take_more(1);
            if (vals.size() != 1) return fail(arg_name + "expected 1 argument");
            break;
        case OPTIONAL:
            if (!has_inline) take_more(1);
            // An OPTIONAL option written alone gets the table's konst text, which then passes
            // through the same conversion and checks as a typed value.
            if (vals.empty()) vals.push_back(spec->konst);
            break;
        case PLUS:
            if (!has_inline) take_more(SIZE_MAX);
            if (vals.empty()) return fail(arg_name + "expected at least one argument");
            break;
        case STAR:
            if (!has_inline) take_more(SIZE_MAX);
            break;
        case EXACT:
            // A value given with "=" is the only one accepted for that option, so an EXACT option
            // with a count of 2 fails when written that way.
            if (!has_inline) take_more((size_t)spec->count);
            if ((int)vals.size() != spec->count)
                return fail(arg_name + "expected " + std::to_string(spec->count) + " arguments");
            break;
        case POSITIONAL: break;
        }
        // The loop adds one again, so this resumes at the first argument not taken: with the
        // option at 3 and two values, j is 6, i becomes 5 and the next round reads 6.
        i = j - 1;
        std::string err = spec->assign(s, vals, *spec);
        if (!err.empty()) return fail(arg_name + err);
        given.push_back(spec->field);
    }

    // Positionals: the model file, then the port.
    const char *pos_fields[] = {"model_param", "port_param"};
    // The first positional goes to model_param and the second to port_param; a third or later one
    // is reported as unrecognized. Both are recorded in `given`, so a positional model conflicts
    // with the model option just as two options would.
    for (size_t k = 0; k < positionals.size(); k++) {
        if (k >= 2) {
            unrecognized.push_back(positionals[k]);
            continue;
        }
        for (auto &o : table)
            if (o.field == std::string(pos_fields[k])) {
                std::string err = o.assign(s, {positionals[k]}, o);
                if (!err.empty()) return fail("argument " + std::string(o.field) + ": " + err);
                given.push_back(o.field);
            }
    }

    // Repeating one option is allowed; two different fields of one set are not. With usevulkan
    // given before usecpu, the message names usecpu as not allowed with usevulkan. `first` points
    // into `given`, which must not grow during this check.
    for (auto &set : exclusive_sets) {
        const std::string *first = nullptr;
        for (auto &f : given) {
            if (std::find(set.begin(), set.end(), f) == set.end()) continue;
            if (!first) first = &f;
            else if (*first != f) {
                auto disp = [&](const std::string &field) {
                    for (auto &o : table)
                        if (o.field == field) return o.display();
                    return field;
                };
                return fail("argument " + disp(f) + ": not allowed with argument " + disp(*first));
            }
        }
    }
    if (!unrecognized.empty()) {
        std::string list;
        for (auto &u : unrecognized) list += (list.empty() ? "" : " ") + u;
        return fail("unrecognized arguments: " + list);
    }
    out = s;
    ParseResult r;
    r.ok = true;
    return r;
}

Settings parse_args_or_exit(const std::vector<std::string> &argv) {
    Settings s;
    ParseResult r = parse_command_line(argv, s);
    if (!r.ok) {
        console_write(r.output, r.exit_code != 0);
        exit(r.exit_code);
    }
    return s;
}

// ---------------------------------------------------------------- settings files

// Options that settings files hold only when they are set, so that the files
// of users who never set them stay as they were before the option existed.
static bool written_only_when_set(const char *field) { return !strcmp(field, "rpc"); }

// Looks at model_param and not at the legacy model field, so a record that has just the latter
// counts as having no model until convert_outdated_args has copied it over.
bool no_model_chosen(const Settings &s) {
    return !(s.model_param && !s.model_param->empty()) && s.sdmodel.empty() && s.whispermodel.empty() &&
           s.ttsmodel.empty() && s.embeddingsmodel.empty() && !s.nomodel;
}

json settings_to_json(const Settings &s) {
    json out = json::object();
    for (auto &o : option_table()) {
        json v = o.to_json(s);
        if (!v.is_null() || !written_only_when_set(o.field)) out[o.field] = std::move(v);
    }
    out["istemplate"] = s.istemplate;
    // A table field wins over a carried key of the same name, so stale extra entries cannot
    // replace real settings.
    for (auto it = s.extra.begin(); it != s.extra.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

// Touches just the fields whose keys are present, so a partial object merges into the record;
// anything but an object is ignored. "istemplate" is handled by hand because it is a plain member
// of Settings, outside the option table.
void settings_update_from_json(Settings &s, const json &obj) {
    if (!obj.is_object()) return;
    const auto &table = option_table();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string &key = it.key();
        if (key == "istemplate") {
            value_from_json(s.istemplate, it.value());
            continue;
        }
        auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec &o) { return key == o.field; });
        if (spec != table.end()) spec->from_json(s, it.value());
        else s.extra[key] = it.value();
    }
}

// ---------------------------------------------------------------- legacy rewrite

static int legacy_int(const std::string &text) {
    long long v;
    if (!parse_int_text(text, v)) throw std::invalid_argument("invalid literal for int(): '" + text + "'");
    return (int)v;
}

// The record is written back after all rules have run, so when a bad number throws, the record is
// unchanged. The map overload has no such guard: rules applied before the throw stay in the
// caller's map.
Settings &convert_outdated_args(Settings &s) {
    // The record and a settings map share one set of rules: run them on the map form.
    json map = settings_to_json(s);
    convert_outdated_args(map);
    settings_update_from_json(s, map);
    return s;
}

json &convert_outdated_args(json &m) {
    auto has_list = [&](const char *k) { return m.contains(k) && m[k].is_array() && !m[k].empty(); };
    auto text = text_or_json;
    auto truthy = [&](const char *k) { return m.contains(k) && is_truthy(m[k]); };
    // The entries are read by position: ["m", "x", "4", "quant"] sets sdmodel to "m", sdclamped to
    // 512, sdthreads to 4 and sdquant to true. The second entry's own value is not used; its
    // presence is enough to set 512.
    if (has_list("sdconfig")) {
        json c = m["sdconfig"];
        m["sdmodel"] = c[0];
        if (c.size() >= 2) m["sdclamped"] = 512;
        if (c.size() >= 3) m["sdthreads"] = legacy_int(text(c[2]));
        if (c.size() >= 4) m["sdquant"] = text(c[3]) == "quant";
    }
    // An empty first entry switches the whole list off. The key and worker name are taken
    // together, so with four entries the fourth is ignored.
    if (has_list("hordeconfig") && !text(m["hordeconfig"][0]).empty()) {
        json c = m["hordeconfig"];
        m["hordemodelname"] = c[0];
        if (c.size() >= 2) m["hordegenlen"] = legacy_int(text(c[1]));
        if (c.size() >= 3) m["hordemaxctx"] = legacy_int(text(c[2]));
        if (c.size() >= 5) {
            m["hordekey"] = c[3];
            m["hordeworkername"] = c[4];
        }
    }
    if (truthy("noblas")) m["usecpu"] = true;
    if (truthy("failsafe")) m["noavx2"] = true;
    // Missing, null and empty model_param all count as not set. Otherwise it takes precedence and
    // the legacy model is not looked at; from a legacy list, the first entry is used.
    bool no_model_param = !m.contains("model_param") || m["model_param"].is_null() ||
                          (m["model_param"].is_string() && m["model_param"].get<std::string>().empty());
    if (no_model_param && m.contains("model")) {
        const json &model = m["model"];
        if (model.is_string() && !model.get<std::string>().empty()) m["model_param"] = model;
        else if (model.is_array() && !model.empty()) m["model_param"] = model[0];
    }
    return m;
}
