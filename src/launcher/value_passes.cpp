// The passes over the launcher's values (launcher_state, export_vars,
// import_vars) and the plain copy of a settings field: how a value holds the
// field is read from the field's row of the option table and from its default
// value; the texts and numbers of the values convert here.
#include "launcher/value_passes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "settings/option_table.h"
#include "settings/settings.h"

namespace value_passes {

namespace {

// The label each value is shown with, for the messages about bad input.
std::string shown_as(const std::string &var) {
    static const std::pair<const char *, const char *> labels[] = {
        {"threads_var", "Threads:"},          {"gpu_choice_var", "GPU ID:"},
        {"gpulayers_var", "GPU Layers:"},     {"tensor_split_str_vars", "Tensor Split:"},
        {"blas_threads_var", "BLAS threads:"}, {"version_var", "Force Version:"},
        {"customrope_scale", "RoPE Scale:"},  {"customrope_base", "RoPE Base:"},
        {"moeexperts_var", "MoE Experts:"},   {"defaultgenamt_var", "Default Gen Amt:"},
        {"visionmaxres_var", "Vision MaxRes:"}, {"draftamount_var", "Draft Amount:"},
        {"draftgpusplit_str_vars", "Splits:"}, {"draftgpulayers_var", "Layers:"},
        {"port_var", "Port:"},                {"horde_gen_var", "Gen. Length:"},
        {"horde_context_var", "Max Context:"}, {"sd_threads_var", "Image Threads:"},
        {"sd_clamped_var", "Clamped Mode (Limit Resolution):"}, {"sd_loramult_var", "Image LoRA Multiplier:"},
        {"sd_maxmem_var", "Max Image Memory (MB):"},
        {"tts_threads_var", "OuteTTS Threads:"}, {"ttsmaxlen_var", "OuteTTS Max Tokens:"},
        {"multiuser_var", "Multiuser Mode"},  {"parallel_var", "Parallel Slots:"},  {"debugmode", "Debug Mode"}, {"quantkv_var", "Quantize KV Cache:"},
        {"context_var", "Context size"},      {"blas_size_var", "BLAS batch size"},
    };
    for (auto &[v, l] : labels)
        if (var == v) return l;
    // A value without a label is named by its variable name, so a message can still be built for
    // it.
    return var;
}

[[noreturn]] void bad_input(const std::string &var, const std::string &text, const char *wanted) {
    throw LauncherInputError(shown_as(var) + " \"" + text + "\" is not " + wanted + ".");
}

int whole_number(const std::string &var, const std::string &text) {
    long long v;
    if (!digits_to_whole(text, v)) bad_input(var, text, "a whole number");
    // The text is parsed into a long long so that this test can come before the cast: 2147483648
    // is refused here instead of being cut down to an int.
    if (v < INT32_MIN || v > INT32_MAX) bad_input(var, text, "a whole number in range");
    return (int)v;
}

double decimal_number(const std::string &var, const std::string &text) {
    std::string t = str_strip(text);
    char *end = nullptr;
    // strtod sets errno only on failure and never clears it, so an older ERANGE would otherwise
    // make a good number look out of range.
    errno = 0;
    double v = t.empty() ? 0 : strtod(t.c_str(), &end);
    // The whole text must be used up, so "1.5abc" fails on the character at end. strtod would also
    // accept hexadecimal, "nan" and "inf"; the letters x and n rule them out.
    if (t.empty() || !end || *end || errno == ERANGE || t.find_first_of("xXnN") != std::string::npos)
        bad_input(var, text, "a decimal number");
    return v;
}

// How a value holds the field it copies.
enum class Holds {
    flag,   // a Bool, as 1 or 0
    number, // a whole number itself: of an option that given alone stores 1 (a
            // check box), or of one whose choices are their own positions (a slider)
    index,  // the position of the field's value among the values offered (a slider)
    text,   // an entry's text: a number as typed (empty is the default), a text,
            // or an optional text (empty is none)
};

struct Field {
    // Only the pointer is kept, so the name must outlive the Field; callers pass the field name
    // they were given.
    const char *name;
    json def;                         // the record's default value
    std::vector<std::string> offered; // what a slider offers, as texts
    Holds holds;
};

// The values an option offers: its choices, or for a ranged option the list
// its metavar shows, as the help does ("[256,512,...]").
std::vector<std::string> offered_values(const OptionSpec &o) {
    std::vector<std::string> out = o.choice_list();
    std::string m = o.metavar;
    // The metavar counts only for a ranged option without choices. "[256,512]" loses its brackets
    // and is split into "256" and "512"; one item that is not a whole number makes the list empty.
    if (!out.empty() || o.lo >= o.hi || m.size() < 2 || m.front() != '[' || m.back() != ']') return out;
    out = OptionSpec::split(m.substr(1, m.size() - 2).c_str(), ',');
    long long v;
    for (auto &t : out)
        if (!digits_to_whole(t, v)) return {};
    return out;
}

// True for "0", "1", "2", where a slider's position and the field's value are the same number, and
// false for "256", "512". An empty list also gives true, so field_of tests for that first.
bool are_positions(const std::vector<std::string> &texts) {
    for (size_t i = 0; i < texts.size(); i++)
        if (texts[i] != std::to_string(i)) return false;
    return true;
}

// Derives from the option row and the default's type how a value holds the field. An unknown name
// is a mistake in the launcher's table, not bad input, hence the logic_error.
Field field_of(const Defaults &d, const char *name) {
    const OptionSpec *o = find_option(name);
    if (!o) throw std::logic_error(std::string("launcher maps to unknown setting ") + name);
    // Text is the fallback: strings, decimals, null defaults, and integers with neither a list nor
    // a stored "1" keep it.
    Field f{name, d.record.at(name), offered_values(*o), Holds::text};
    if (f.def.is_boolean()) f.holds = Holds::flag;
    else if (f.def.is_number_integer() && !f.offered.empty())
        f.holds = are_positions(f.offered) ? Holds::number : Holds::index;
    else if (f.def.is_number_integer() && o->arity == OPTIONAL && std::string(o->konst) == "1")
        f.holds = Holds::number;
    return f;
}

// The text a value holds for a field's value `v`; a value a slider does not
// offer stops an import.
std::string text_for(const Field &f, const json &v, const char *var) {
    if (f.holds != Holds::index) return text_of(v);
    // With "256", "512", "1024" offered, a field value of 512 is found at offset 1 and the
    // slider's text becomes "1". Out::copy reverses this.
    auto at = std::find(f.offered.begin(), f.offered.end(), text_of(v));
    if (at == f.offered.end()) throw ImportStop(shown_as(var) + " " + text_of(v) + " is not among the choices");
    return std::to_string(at - f.offered.begin());
}

std::string initial_text(const Field &f) {
    // Tested ahead of text_for, which would report the same mismatch as an ImportStop. A default
    // outside its own list is an error in the option's row, not in a settings map.
    if (f.holds == Holds::index &&
        std::find(f.offered.begin(), f.offered.end(), text_of(f.def)) == f.offered.end())
        throw std::logic_error(std::string("the default of ") + f.name + " is not among its values");
    return text_for(f, f.def, f.name);
}

// Combo boxes never come from here; a row that wants one has to name the control through
// Show::add.
Control control_of(const Field &f) {
    switch (f.holds) {
    case Holds::flag: return Control::check;
    case Holds::number: return f.offered.empty() ? Control::check : Control::slider;
    case Holds::index: return Control::slider;
    case Holds::text: break;
    }
    return Control::entry;
}

} // namespace

std::string text_of(const json &v) {
    // The texts must be exactly "1" and "0", because Out::ticked and the flag case of Out::copy
    // compare with "1".
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_null()) return "";
    return text_or_json(v);
}

std::string joined(const json &v) {
    std::string s;
    if (v.is_array())
        for (auto &e : v) {
            if (!s.empty()) s += ',';
            s += text_of(e);
        }
    return s;
}

Defaults::Defaults(int default_threads) : threads(default_threads) {
    Settings d;
    // Set before the conversion so that the record's default for threads is this count, which an
    // emptied entry then falls back to.
    d.threads = default_threads;
    record = settings_to_json(d);
    // A settings map leaves out the fields written only when set (rpc); their
    // defaults count all the same.
    for (auto &o : option_table())
        if (!record.contains(o.field)) record[o.field] = o.to_json(d);
}

// ---------------------------------------------------------------- making the values

void Show::add(const char *var, Control control, std::string initial, std::vector<std::string> choices) {
    values.push_back({var, control, std::move(initial), std::move(choices)});
}

void Show::copy(const char *var, const char *field) {
    Field f = field_of(d, field);
    // An entry gets no choices even when its option lists some; Out::copy does not check a text
    // against them either.
    add(var, control_of(f), initial_text(f), f.holds == Holds::text ? std::vector<std::string>{} : f.offered);
}

// ---------------------------------------------------------------- into a record

int Out::whole(const char *var) { return whole_number(var, get(var)); }

double Out::decimal(const char *var) { return decimal_number(var, get(var)); }

json Out::numbers(const char *var) {
    const std::string text = get(var);
    // One separator serves the whole text. "3, 2" is cut at the comma and the blank is stripped
    // later, while "3  2" with two blanks yields an empty piece and is refused.
    const char sep = text.find(',') != std::string::npos ? ',' : ' ';
    json out = json::array();
    size_t start = 0;
    while (true) {
        size_t cut = text.find(sep, start);
        std::string piece = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        // An empty text is one empty piece and fails here, as does the end of "3,". A row that
        // allows an empty entry must test for it before calling.
        if (str_strip(piece).empty()) bad(var, "a list of numbers without empty entries");
        out.push_back(decimal_number(var, piece));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return out;
}

void Out::bad(const char *var, const char *wanted) { bad_input(var, get(var), wanted); }

// Changes only the patch; the record stays untouched until export_vars applies it. A second put of
// the same field replaces the first.
void Out::put(const char *field, json value) {
    if (!find_option(field)) throw std::logic_error(std::string("launcher maps to unknown setting ") + field);
    patch[field] = std::move(value);
}

void Out::copy(const char *var, const char *field) {
    const Field f = field_of(d, field);
    const std::string text = get(var);
    switch (f.holds) {
    // Any text but "1" counts as unticked, so a flag never raises an input error.
    case Holds::flag: return put(field, text == "1");
    case Holds::number: {
        int n = whole(var);
        // Only a slider is checked against its list; a check box, which has none, passes any int
        // through.
        if (!f.offered.empty() && std::find(f.offered.begin(), f.offered.end(), std::to_string(n)) == f.offered.end())
            bad(var, "one of the choices");
        return put(field, n);
    }
    case Holds::index: {
        int i = whole(var);
        if (i < 0 || (size_t)i >= f.offered.size()) bad(var, "one of the choices");
        // Position 1 of "256", "512" gives "512"; parsing it stores the number 512 and not a text.
        return put(field, json::parse(f.offered[i]));
    }
    case Holds::text: break;
    }
    // The default's type decides the conversion. Empty means the default for numbers and null for
    // an optional text, while a plain text field stores the empty text itself.
    if (f.def.is_number_integer()) put(field, text.empty() ? f.def : json(whole(var)));
    else if (f.def.is_number_float()) put(field, text.empty() ? f.def : json(decimal(var)));
    else if (f.def.is_null()) put(field, text.empty() ? json(nullptr) : json(text));
    else put(field, text);
}

// ---------------------------------------------------------------- from a settings map

const json *In::value(const char *field) const {
    auto it = m.find(field);
    // The pointer leads into the map itself, so it holds only while the map is unchanged.
    return it == m.end() ? nullptr : &*it;
}

bool In::set(const char *field) const {
    const json *v = value(field);
    return v && is_truthy(*v);
}

// Throws when the map lacks the field, which ends the import; a row should test value() or set()
// first.
std::string In::val(const char *field) const { return text_of(m.at(field)); }

std::vector<std::string> In::items(const char *field) const {
    std::vector<std::string> out;
    if (const json *v = value(field); v && v->is_array())
        for (auto &e : *v) out.push_back(text_of(e));
    return out;
}

std::string In::initial(const char *field) const { return initial_text(field_of(d, field)); }

void In::take(const char *var, const char *field, Take take) {
    const Field f = field_of(d, field);
    const json *v = value(field);
    // True only if the field is present, so the branches that test is_set may dereference v.
    const bool is_set = set(field);
    switch (take) {
    case Take::truth: return to(var, is_set ? "1" : "0");
    case Take::if_present:
        if (v) to(var, text_for(f, *v, var));
        return;
    case Take::if_set:
        if (is_set) to(var, text_for(f, *v, var));
        return;
    // Differs from set_or_initial for a present value that does not read as true: an empty text is
    // kept here but replaced by the initial text there.
    case Take::present_or_initial: return to(var, v && !v->is_null() ? text_for(f, *v, var) : initial_text(f));
    case Take::set_or_initial: return to(var, is_set ? text_for(f, *v, var) : initial_text(f));
    }
}

} // namespace value_passes

// ---------------------------------------------------------------- the passes

std::vector<LauncherValue> launcher_state(const std::string &first_backend, int default_threads) {
    const value_passes::Defaults d(default_threads);
    value_passes::Show s{d, first_backend, {}};
    for (auto &r : value_passes::rules()) r.show(s);
    // The move is needed because a member of a local is not moved implicitly on return.
    return std::move(s.values);
}

void export_vars(LauncherVars &vars, Settings &rec, int default_threads, json *embedded) {
    const value_passes::Defaults d(default_threads);
    value_passes::Out o{vars, d};
    // Rows run in table order, so with several bad entries the first one in the table is reported.
    for (auto &r : value_passes::rules()) r.out(o);

    // Every field converted: only now does the record change.
    settings_update_from_json(rec, o.patch);

    if (embedded) {
        *embedded = json::object();
        // Reads the paths from the updated record, which keeps them whether or not the content is
        // embedded.
        auto embed = [&](const char *field, const std::string &path, const char *msg) {
            std::error_code ec;
            // The error_code overload makes a path that cannot be examined count as no file
            // instead of throwing.
            if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return;
            utfprint(msg);
            std::string raw;
            try {
                // Invalid UTF-8 is dropped first because the parser rejects it. The right side is
                // evaluated before the key is created, so a failed parse leaves no empty entry
                // behind.
                if (read_whole_file(path, raw)) (*embedded)[field] = json::parse(utf8_drop_invalid(raw));
            } catch (const std::exception &) {
                // The path stays.
            }
        };
        embed("chatcompletionsadapter", rec.chatcompletionsadapter, "Embedding chat completions adapter...");
        embed("preloadstory", rec.preloadstory, "Embedding preload story...");
    }
}

void import_vars(LauncherVars &vars, json m, int default_threads) {
    vars.importing(true);
    try {
        // Must precede the rows, which look fields up by their present names; the map is a
        // by-value copy, so the caller's stays as it was.
        convert_outdated_args(m);
        const value_passes::Defaults d(default_threads);
        value_passes::In i{vars, m, d};
        // Values are set directly, without a patch: when a row throws, those of earlier rows keep
        // their imported texts and later ones are not reached.
        for (auto &r : value_passes::rules()) r.in(i);
    } catch (const std::exception &e) {
        // Cleared on this path too, or the model-file reaction would go on waiting. The reactions
        // below are skipped after a stop.
        vars.importing(false);
        utfprint(std::string("Settings import stopped: ") + e.what());
        return;
    }
    // Must come before the model-file reaction, which holds back while an import is marked.
    vars.importing(false);
    vars.react("gui_changed_modelfile");
    // The contains test comes first because operator[] on a non-const map would insert the missing
    // key.
    if (m.contains("istemplate") && is_truthy(m["istemplate"]))
        vars.react("auto_set_backend_gui_manual");
}
