// The launcher's values and their transfer to and from the settings record.
// Export builds a patch keyed by settings field names and applies it through
// the option table, so every name here is checked against that one table.
#include "launcher/mapping.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/utf8.h"
#include "settings/configfile.h"
#include "settings/limits.h"
#include "settings/option_table.h"
#include "server/server_state.h"

const std::vector<int> contextsize_values = {256,   512,   1024,  2048,  3072,  4096,  6144,   8192,
                                             10240, 12288, 14336, 16384, 20480, 24576, 28672,  32768,
                                             40960, 49152, 57344, 65536, 81920, 98304, 114688, 131072};
const std::vector<int> blasbatchsize_values = {-1, 32, 64, 128, 256, 512, 1024, 2048};
const std::vector<std::string> blasbatchsize_text = {"Don't Batch BLAS", "32", "64", "128", "256", "512",
                                                     "1024", "2048"};
const std::vector<std::string> quantkv_text = {"F16 (Off)", "8-Bit", "4-Bit"};
const std::vector<std::string> backend_choices = {
    "Use CPU",          "Use CuBLAS",           "Use hipBLAS (ROCm)",    "Use Vulkan",
    "Use CLBlast",      "Use CPU (Old CPU)",    "Use Vulkan (Old CPU)",  "Use CLBlast (Old CPU)",
    "Use CLBlast (Older CPU)", "Failsafe Mode (Older CPU)"};

std::vector<LauncherValue> launcher_state(const std::string &first_backend, int default_threads) {
    const std::string threads = std::to_string(default_threads);
    const std::string E;
    return {
        {"runopts_var", false, first_backend},  {"gpu_choice_var", false, "1"},
        {"gpulayers_var", false, "-1"},         {"threads_var", false, threads},
        {"launchbrowser", true, "1"},           {"highpriority", true, "0"},
        {"usemmap", true, "0"},                 {"usemlock", true, "0"},
        {"debugmode", true, "0"},               {"keepforeground", true, "0"},
        {"terminalonly", true, "0"},            {"quietmode", true, "0"},
        {"nocertifymode", true, "0"},           {"lowvram_var", true, "0"},
        {"mmq_var", true, "1"},                 {"rowsplit_var", true, "0"},
        {"tensor_split_str_vars", false, E},    {"blas_threads_var", false, E},
        {"blas_size_var", true, "5"},           {"version_var", false, "0"},
        {"context_var", true, "5"},             {"contextshift", true, "1"},
        {"fastforward", true, "1"},             {"smartcontext", true, "0"},
        {"flashattention", true, "0"},          {"quantkv_var", true, "0"},
        {"customrope_var", true, "0"},          {"customrope_scale", false, "1.0"},
        {"customrope_base", false, "10000"},    {"moeexperts_var", false, "-1"},
        {"defaultgenamt_var", false, "512"},    {"nobostoken_var", true, "0"},
        {"remotetunnel", true, "0"},            {"model_var", false, E},
        {"lora_var", false, E},                 {"lora_base_var", false, E},
        {"mmproj_var", false, E},               {"visionmaxres_var", false, std::to_string(default_visionmaxres)},
        {"draftmodel_var", false, E},           {"draftamount_var", false, std::to_string(default_draft_amount)},
        {"draftgpusplit_str_vars", false, E},   {"draftgpulayers_var", false, "999"},
        {"embeddings_model_var", false, E},     {"preloadstory_var", false, E},
        {"savedatafile_var", false, E},         {"chatcompletionsadapter_var", false, "AutoGuess"},
        {"nomodel", true, "0"},                 {"port_var", false, std::to_string(defaultport)},
        {"host_var", false, E},                 {"multiuser_var", true, "1"},
        {"multiplayer_var", true, "0"},         {"websearch_var", true, "0"},
        {"ssl_cert_var", false, E},             {"ssl_key_var", false, E},
        {"password_var", false, E},             {"usehorde_var", true, "0"},
        {"horde_name_var", false, "ombrel"},    {"horde_gen_var", false, std::to_string(maxhordelen)},
        {"horde_context_var", false, std::to_string(maxhordectx)},
        {"horde_apikey_var", false, E},         {"horde_workername_var", false, E},
        {"sd_model_var", false, E},             {"sd_clamped_var", false, "0"},
        {"sd_threads_var", false, threads},     {"sd_quant_var", true, "0"},
        {"sd_lora_var", false, E},              {"sd_loramult_var", false, "1.0"},
        {"sd_t5xxl_var", false, E},             {"sd_clipl_var", false, E},
        {"sd_clipg_var", false, E},             {"sd_vae_var", false, E},
        {"sd_vaeauto_var", true, "0"},          {"sd_notile_var", true, "0"},
        {"whisper_model_var", false, E},        {"tts_threads_var", false, threads},
        {"tts_model_var", false, E},            {"wavtokenizer_var", false, E},
        {"ttsgpu_var", true, "0"},              {"ttsmaxlen_var", false, std::to_string(default_ttsmaxlen)},
        {"admin_var", true, "0"},               {"admin_password_var", false, E},
        {"admin_dir_var", false, E},
    };
}

// ---------------------------------------------------------------- export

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
        {"tts_threads_var", "OuteTTS Threads:"}, {"ttsmaxlen_var", "OuteTTS Max Tokens:"},
        {"multiuser_var", "Multiuser Mode"},  {"debugmode", "Debug Mode"}, {"quantkv_var", "Quantize KV Cache:"},
    };
    for (auto &[v, l] : labels)
        if (var == v) return l;
    return var;
}

[[noreturn]] void bad_input(const std::string &var, const std::string &text, const char *wanted) {
    throw LauncherInputError(shown_as(var) + " \"" + text + "\" is not " + wanted + ".");
}

int whole_number(const std::string &var, const std::string &text) {
    std::string t = str_strip(text);
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    bool ok = i < t.size() && std::all_of(t.begin() + (long)i, t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) bad_input(var, text, "a whole number");
    errno = 0;
    long long v = strtoll(t.c_str(), nullptr, 10);
    if (errno || v < INT32_MIN || v > INT32_MAX) bad_input(var, text, "a whole number in range");
    return (int)v;
}

double decimal_number(const std::string &var, const std::string &text) {
    std::string t = str_strip(text);
    char *end = nullptr;
    errno = 0;
    double v = t.empty() ? 0 : strtod(t.c_str(), &end);
    if (t.empty() || !end || *end || errno == ERANGE || t.find_first_of("xXnN") != std::string::npos)
        bad_input(var, text, "a decimal number");
    return v;
}

// A split list: cut at "," when there is one, else at each blank.
json split_numbers(const std::string &var, const std::string &text) {
    const char sep = text.find(',') != std::string::npos ? ',' : ' ';
    json out = json::array();
    size_t start = 0;
    while (true) {
        size_t cut = text.find(sep, start);
        std::string piece = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (str_strip(piece).empty()) bad_input(var, text, "a list of numbers without empty entries");
        out.push_back(decimal_number(var, piece));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return out;
}

bool is_file(const std::string &p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

} // namespace

void export_vars(LauncherVars &vars, Settings &rec, int default_threads, json *embedded) {
    json patch = json::object();
    auto put = [&](const char *field, json value) {
        if (!find_option(field)) throw std::logic_error(std::string("launcher maps to unknown setting ") + field);
        patch[field] = std::move(value);
    };
    auto get = [&](const char *v) { return vars.get(v); };
    auto ticked = [&](const char *v) { return vars.get(v) == "1"; };
    auto whole = [&](const char *v) { return whole_number(v, vars.get(v)); };
    auto whole_or = [&](const char *v, int empty) { return get(v).empty() ? empty : whole(v); };
    auto path_or_none = [&](const char *v) { return get(v).empty() ? json(nullptr) : json(get(v)); };
    auto index_in = [&](const char *v, size_t n) {
        int i = whole(v);
        if (i < 0 || (size_t)i >= n) bad_input(v, get(v), "one of the choices");
        return (size_t)i;
    };

    // Group 1: plain settings.
    put("threads", whole_or("threads_var", default_threads));
    put("usemlock", ticked("usemlock"));
    put("debugmode", whole("debugmode"));
    put("launch", ticked("launchbrowser"));
    put("highpriority", ticked("highpriority"));
    put("usemmap", ticked("usemmap"));
    put("smartcontext", ticked("smartcontext"));
    put("flashattention", ticked("flashattention"));
    put("noshift", get("contextshift") == "0");
    put("nofastforward", get("fastforward") == "0");
    put("remotetunnel", ticked("remotetunnel"));
    put("foreground", ticked("keepforeground"));
    put("cli", ticked("terminalonly"));
    put("quiet", ticked("quietmode"));
    put("nocertify", ticked("nocertifymode"));
    put("nomodel", ticked("nomodel"));
    put("quantkv", (int)index_in("quantkv_var", quantkv_text.size()));

    // Group 2: backend.
    put("usecpu", false);
    put("usevulkan", nullptr);
    put("usecublas", nullptr);
    put("useclblast", nullptr);
    put("noavx2", false);
    const std::string choice = get("runopts_var"), gpu = get("gpu_choice_var");
    const bool all = gpu == "All";
    const int g = all ? 0 : whole("gpu_choice_var") - 1;
    if (choice == "Use CLBlast" || choice == "Use CLBlast (Old CPU)" || choice == "Use CLBlast (Older CPU)") {
        static const int pairs[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        if (g < 0 || g > 3) bad_input("gpu_choice_var", gpu, "a CLBlast device (1 to 4)");
        put("useclblast", json::array({pairs[g][0], pairs[g][1]}));
        if (choice != "Use CLBlast") put("noavx2", true);
        if (choice == "Use CLBlast (Older CPU)") put("failsafe", true);
    } else if (choice == "Use CuBLAS" || choice == "Use hipBLAS (ROCm)") {
        json l = json::array({ticked("lowvram_var") ? "lowvram" : "normal"});
        if (!all) l.push_back(std::to_string(g));
        l.push_back(ticked("mmq_var") ? "mmq" : "nommq");
        if (ticked("rowsplit_var")) l.push_back("rowsplit");
        put("usecublas", l);
    } else if (choice == "Use Vulkan" || choice == "Use Vulkan (Old CPU)") {
        put("usevulkan", all ? json::array() : json::array({g}));
        if (choice == "Use Vulkan (Old CPU)") put("noavx2", true);
    }
    if (!get("gpulayers_var").empty()) put("gpulayers", whole("gpulayers_var"));
    if (choice == "Use CPU") put("usecpu", true);
    if (choice == "Use CPU (Old CPU)") put("noavx2", true);
    if (choice == "Failsafe Mode (Older CPU)") {
        put("noavx2", true);
        put("usecpu", true);
        put("usemmap", false);
        put("failsafe", true);
    }

    // Group 3: tokens and files.
    if (!get("tensor_split_str_vars").empty())
        put("tensor_split", split_numbers("tensor_split_str_vars", get("tensor_split_str_vars")));
    if (!get("draftgpusplit_str_vars").empty())
        put("draftgpusplit", split_numbers("draftgpusplit_str_vars", get("draftgpusplit_str_vars")));
    put("blasthreads", whole_or("blas_threads_var", 0)); // 0: same as threads
    put("blasbatchsize", blasbatchsize_values[index_in("blas_size_var", blasbatchsize_values.size())]);
    put("forceversion", whole_or("version_var", 0));
    put("contextsize", contextsize_values[index_in("context_var", contextsize_values.size())]);
    if (ticked("customrope_var"))
        put("ropeconfig", json::array({decimal_number("customrope_scale", get("customrope_scale")),
                                       decimal_number("customrope_base", get("customrope_base"))}));
    put("moeexperts", whole_or("moeexperts_var", -1));
    put("defaultgenamt", whole_or("defaultgenamt_var", 512));
    put("nobostoken", ticked("nobostoken_var"));
    put("chatcompletionsadapter", path_or_none("chatcompletionsadapter_var"));
    put("model_param", path_or_none("model_var"));
    if (get("lora_var").empty()) put("lora", nullptr);
    else if (get("lora_base_var").empty()) put("lora", json::array({get("lora_var")}));
    else put("lora", json::array({get("lora_var"), get("lora_base_var")}));
    put("preloadstory", path_or_none("preloadstory_var"));
    put("savedatafile", path_or_none("savedatafile_var"));
    put("mmproj", path_or_none("mmproj_var"));
    put("visionmaxres", whole_or("visionmaxres_var", default_visionmaxres));
    put("draftmodel", path_or_none("draftmodel_var"));
    put("draftamount", whole_or("draftamount_var", default_draft_amount));
    put("draftgpulayers", whole_or("draftgpulayers_var", 999));
    if (get("ssl_cert_var").empty() || get("ssl_key_var").empty()) put("ssl", nullptr);
    else put("ssl", json::array({get("ssl_cert_var"), get("ssl_key_var")}));
    put("password", path_or_none("password_var"));
    put("port_param", whole_or("port_var", defaultport));
    put("host", get("host_var"));
    put("multiuser", whole("multiuser_var"));
    put("multiplayer", ticked("multiplayer_var"));
    put("websearch", ticked("websearch_var"));

    // Group 4: services.
    if (ticked("usehorde_var")) {
        put("hordemodelname", get("horde_name_var"));
        put("hordegenlen", whole("horde_gen_var"));
        put("hordemaxctx", whole("horde_context_var"));
        if (!get("horde_apikey_var").empty() && !get("horde_workername_var").empty()) {
            put("hordekey", get("horde_apikey_var"));
            put("hordeworkername", get("horde_workername_var"));
        }
    }
    if (!get("sd_model_var").empty()) put("sdmodel", get("sd_model_var"));
    put("sdthreads", whole_or("sd_threads_var", 0));
    put("sdclamped", std::max(0, whole("sd_clamped_var")));
    put("sdnotile", ticked("sd_notile_var"));
    put("sdvaeauto", ticked("sd_vaeauto_var"));
    put("sdvae", ticked("sd_vaeauto_var") ? "" : get("sd_vae_var"));
    for (auto [field, var] : {std::pair{"sdt5xxl", "sd_t5xxl_var"}, {"sdclipl", "sd_clipl_var"}, {"sdclipg", "sd_clipg_var"}})
        if (!get(var).empty()) put(field, get(var));
    if (ticked("sd_quant_var")) {
        put("sdquant", true);
        put("sdlora", "");
    } else if (!get("sd_lora_var").empty()) {
        put("sdlora", get("sd_lora_var"));
        put("sdloramult", decimal_number("sd_loramult_var", get("sd_loramult_var")));
    } else {
        put("sdlora", "");
    }
    if (!get("whisper_model_var").empty()) put("whispermodel", get("whisper_model_var"));
    if (!get("embeddings_model_var").empty()) put("embeddingsmodel", get("embeddings_model_var"));
    if (!get("tts_model_var").empty() && !get("wavtokenizer_var").empty()) {
        put("ttsthreads", whole_or("tts_threads_var", 0));
        put("ttsmodel", get("tts_model_var"));
        put("ttswavtokenizer", get("wavtokenizer_var"));
        put("ttsgpu", ticked("ttsgpu_var"));
        put("ttsmaxlen", whole_or("ttsmaxlen_var", default_ttsmaxlen));
    }
    put("admin", ticked("admin_var") && !ticked("terminalonly"));
    put("admindir", get("admin_dir_var"));
    put("adminpassword", get("admin_password_var"));

    // Every field converted: only now does the record change.
    settings_update_from_json(rec, patch);

    if (embedded) {
        *embedded = json::object();
        auto embed = [&](const char *field, const std::string &path, const char *msg) {
            if (!is_file(path)) return;
            utfprint(msg);
            std::string raw;
            try {
                if (read_whole_file(path, raw)) (*embedded)[field] = json::parse(utf8_drop_invalid(raw));
            } catch (const std::exception &) {
                // The path stays.
            }
        };
        embed("chatcompletionsadapter", rec.chatcompletionsadapter, "Embedding chat completions adapter...");
        embed("preloadstory", rec.preloadstory, "Embedding preload story...");
    }
}

// ---------------------------------------------------------------- import

namespace {

bool truthy(const json &v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A settings value as the text a value holds: 4096 becomes "4096", 3.0 "3.0", true "1".
std::string text_of(const json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_null()) return "";
    return json_dumps(v);
}

struct ImportStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

void import_vars(LauncherVars &vars, json m, int default_threads) {
    vars.importing(true);
    try {
        convert_outdated_args(m);
        auto present = [&](const char *k) { return m.contains(k); };
        auto set = [&](const char *k) { return m.contains(k) && truthy(m[k]); };
        auto val = [&](const char *k) { return text_of(m[k]); };
        auto flag = [&](const char *var, const char *k) { vars.set(var, set(k) ? "1" : "0"); };
        auto if_present = [&](const char *var, const char *k) {
            if (present(k)) vars.set(var, val(k));
        };
        auto if_set_else = [&](const char *var, const char *k, const std::string &otherwise) {
            vars.set(var, set(k) ? val(k) : otherwise);
        };
        auto present_else = [&](const char *var, const char *k, const std::string &otherwise) {
            vars.set(var, present(k) && !m[k].is_null() ? val(k) : otherwise);
        };
        auto items = [&](const char *k) {
            std::vector<std::string> out;
            if (m[k].is_array())
                for (auto &e : m[k]) out.push_back(text_of(e));
            return out;
        };
        auto has_item = [](const std::vector<std::string> &l, const std::string &t) {
            return std::find(l.begin(), l.end(), t) != l.end();
        };
        auto select = [&](const std::string &c) {
            if (!vars.available(c)) return false;
            vars.set("runopts_var", c);
            return true;
        };

        if_present("threads_var", "threads");
        for (auto [var, k] : {std::pair{"usemlock", "usemlock"}, {"launchbrowser", "launch"},
                              {"highpriority", "highpriority"}, {"usemmap", "usemmap"},
                              {"smartcontext", "smartcontext"}, {"flashattention", "flashattention"},
                              {"remotetunnel", "remotetunnel"}, {"keepforeground", "foreground"},
                              {"terminalonly", "cli"}, {"quietmode", "quiet"}, {"nocertifymode", "nocertify"},
                              {"nomodel", "nomodel"}})
            flag(var, k);
        if_present("debugmode", "debugmode");
        vars.set("contextshift", set("noshift") ? "0" : "1");
        vars.set("fastforward", set("nofastforward") ? "0" : "1");
        if_present("quantkv_var", "quantkv");

        // Backend: the keys choose the case; an unavailable choice changes nothing.
        const bool noavx2 = set("noavx2");
        if (set("useclblast")) {
            if (select(noavx2 ? "Use CLBlast (Old CPU)" : "Use CLBlast")) {
                std::string pair;
                for (auto &i : items("useclblast")) pair += (pair.empty() ? "" : " ") + i;
                static const char *pairs[] = {"0 0", "1 0", "0 1", "1 1"};
                auto at = std::find(std::begin(pairs), std::end(pairs), pair);
                if (at == std::end(pairs)) throw ImportStop("CLBlast device pair [" + pair + "] is not among the choices");
                vars.set("gpu_choice_var", std::to_string(at - std::begin(pairs) + 1));
            }
        } else if (set("usecublas")) {
            if (vars.available("Use CuBLAS") || vars.available("Use hipBLAS (ROCm)")) {
                select(vars.available("Use CuBLAS") ? "Use CuBLAS" : "Use hipBLAS (ROCm)");
                auto l = items("usecublas");
                vars.set("lowvram_var", has_item(l, "lowvram") ? "1" : "0");
                vars.set("mmq_var", has_item(l, "mmq") ? "1" : "0");
                vars.set("rowsplit_var", has_item(l, "rowsplit") ? "1" : "0");
                vars.set("gpu_choice_var", "All");
                for (int g = 0; g < 4; g++)
                    if (has_item(l, std::to_string(g))) {
                        vars.set("gpu_choice_var", std::to_string(g + 1));
                        break;
                    }
            }
        } else if (present("usevulkan") && !m["usevulkan"].is_null()) {
            if (select(noavx2 ? "Use Vulkan (Old CPU)" : "Use Vulkan")) {
                auto l = items("usevulkan");
                vars.set("gpu_choice_var", "All");
                for (int g = 0; g < 4; g++)
                    if (has_item(l, std::to_string(g))) {
                        vars.set("gpu_choice_var", std::to_string(g + 1));
                        break;
                    }
            }
        } else if ((noavx2 && set("usecpu")) || set("failsafe")) {
            select("Failsafe Mode (Older CPU)");
        } else if (noavx2) {
            select("Use CPU (Old CPU)");
        } else if (set("usecpu")) {
            select("Use CPU");
        }

        vars.set("gpulayers_var", set("gpulayers") ? val("gpulayers") : "0");
        auto joined = [&](const char *k) {
            std::string s;
            for (auto &i : items(k)) s += (s.empty() ? "" : ",") + i;
            return s;
        };
        if (set("tensor_split")) vars.set("tensor_split_str_vars", joined("tensor_split"));
        if (set("draftgpusplit")) vars.set("draftgpusplit_str_vars", joined("draftgpusplit"));
        if_set_else("blas_threads_var", "blasthreads", "");
        auto index_of = [&](const char *k, const std::vector<int> &table, const char *what) {
            for (size_t i = 0; i < table.size(); i++)
                if (val(k) == std::to_string(table[i])) return std::to_string(i);
            throw ImportStop(std::string(what) + " " + val(k) + " is not among the choices");
        };
        if (set("contextsize")) vars.set("context_var", index_of("contextsize", contextsize_values, "Context size"));
        if (set("ropeconfig") && m["ropeconfig"].is_array() && m["ropeconfig"].size() > 1) {
            const json &r = m["ropeconfig"];
            if (r[0].is_number() && r[0].get<double>() > 0) {
                vars.set("customrope_var", "1");
                vars.set("customrope_scale", text_of(r[0]));
                vars.set("customrope_base", text_of(r[1]));
            } else {
                vars.set("customrope_var", "0");
            }
        }
        if (set("moeexperts")) vars.set("moeexperts_var", val("moeexperts"));
        if (set("defaultgenamt")) vars.set("defaultgenamt_var", val("defaultgenamt"));
        present_else("nobostoken_var", "nobostoken", "0");
        if (set("blasbatchsize"))
            vars.set("blas_size_var", index_of("blasbatchsize", blasbatchsize_values, "BLAS batch size"));
        if_set_else("version_var", "forceversion", "0");
        if_set_else("model_var", "model_param", "");
        vars.set("lora_var", "");
        vars.set("lora_base_var", "");
        if (set("lora")) {
            auto l = items("lora");
            if (!l.empty()) vars.set("lora_var", l[0]);
            if (l.size() >= 2) vars.set("lora_base_var", l[1]);
        }
        if_set_else("mmproj_var", "mmproj", "");
        if (set("visionmaxres")) vars.set("visionmaxres_var", val("visionmaxres"));
        if_set_else("draftmodel_var", "draftmodel", "");
        if_present("draftamount_var", "draftamount");
        if_present("draftgpulayers_var", "draftgpulayers");
        vars.set("ssl_cert_var", "");
        vars.set("ssl_key_var", "");
        if (set("ssl") && items("ssl").size() == 2) {
            vars.set("ssl_cert_var", items("ssl")[0]);
            vars.set("ssl_key_var", items("ssl")[1]);
        }
        if_set_else("password_var", "password", "");
        if_set_else("preloadstory_var", "preloadstory", "");
        if_set_else("savedatafile_var", "savedatafile", "");
        if_set_else("chatcompletionsadapter_var", "chatcompletionsadapter", "");
        if_set_else("port_var", "port_param", std::to_string(defaultport));
        if_set_else("host_var", "host", "");
        present_else("multiuser_var", "multiuser", "1");
        present_else("multiplayer_var", "multiplayer", "0");
        present_else("websearch_var", "websearch", "0");
        if_set_else("horde_name_var", "hordemodelname", "ombrel");
        if_set_else("horde_context_var", "hordemaxctx", std::to_string(maxhordectx));
        if_set_else("horde_gen_var", "hordegenlen", std::to_string(maxhordelen));
        if_set_else("horde_apikey_var", "hordekey", "");
        if_set_else("horde_workername_var", "hordeworkername", "");
        vars.set("usehorde_var", set("hordekey") ? "1" : "0");
        if_set_else("sd_model_var", "sdmodel", "");
        vars.set("sd_clamped_var", set("sdclamped") ? std::to_string((int)m["sdclamped"].get<double>()) : "0");
        if_set_else("sd_threads_var", "sdthreads", std::to_string(default_threads));
        flag("sd_quant_var", "sdquant");
        for (auto [var, k] : {std::pair{"sd_vae_var", "sdvae"}, {"sd_t5xxl_var", "sdt5xxl"},
                              {"sd_clipl_var", "sdclipl"}, {"sd_clipg_var", "sdclipg"}})
            if_set_else(var, k, "");
        flag("sd_vaeauto_var", "sdvaeauto");
        flag("sd_notile_var", "sdnotile");
        if_set_else("sd_lora_var", "sdlora", "");
        if_set_else("sd_loramult_var", "sdloramult", "1.0");
        if_set_else("whisper_model_var", "whispermodel", "");
        if_set_else("tts_threads_var", "ttsthreads", std::to_string(default_threads));
        if_set_else("tts_model_var", "ttsmodel", "");
        if_set_else("wavtokenizer_var", "ttswavtokenizer", "");
        present_else("ttsgpu_var", "ttsgpu", "0");
        if_set_else("ttsmaxlen_var", "ttsmaxlen", std::to_string(default_ttsmaxlen));
        if_set_else("embeddings_model_var", "embeddingsmodel", "");
        present_else("admin_var", "admin", "0");
        if_set_else("admin_dir_var", "admindir", "");
        if_set_else("admin_password_var", "adminpassword", "");
    } catch (const std::exception &e) {
        vars.importing(false);
        utfprint(std::string("Settings import stopped: ") + e.what());
        return;
    }
    vars.importing(false);
    vars.react("gui_changed_modelfile");
    if (m.contains("istemplate") && truthy(m["istemplate"])) vars.react("auto_set_backend_gui_manual");
}
