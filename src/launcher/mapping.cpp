// The launcher's values and how each meets the settings record, as one table:
// a value that is a plain copy of a settings field is one line (its control,
// initial text, choices and conversions follow the field's row of the option
// table, see value_passes.h), and each rule that differs from a plain copy is
// one row, defined above the table. Also the backend choices and their families.
#include "launcher/mapping.h"

#include <algorithm>

#include "launcher/value_passes.h"
#include "server/server_state.h"

using namespace value_passes;

namespace {

// ---------------------------------------------------------------- backends

enum class Family { cpu, cuda, vulkan, clblast };

// The backend choices in the order of the presets box, with the flags each sets.
struct Backend {
    const char *choice;
    Family family;
    bool usecpu, noavx2, failsafe;
};
const Backend backends[] = {
    {"Use CPU", Family::cpu, true, false, false},
    {"Use CuBLAS", Family::cuda, false, false, false},
    {"Use hipBLAS (ROCm)", Family::cuda, false, false, false},
    {"Use Vulkan", Family::vulkan, false, false, false},
    {"Use CLBlast", Family::clblast, false, false, false},
    {"Use CPU (Old CPU)", Family::cpu, false, true, false},
    {"Use Vulkan (Old CPU)", Family::vulkan, false, true, false},
    {"Use CLBlast (Old CPU)", Family::clblast, false, true, false},
    {"Use CLBlast (Older CPU)", Family::clblast, false, true, true},
    {"Failsafe Mode (Older CPU)", Family::cpu, true, true, true}, // also turns mmap off
};

const Backend *backend_of(const std::string &choice) {
    for (auto &b : backends)
        if (choice == b.choice) return &b;
    return nullptr;
}

// GPU IDs 1 to 4 stand for device indexes 0 to 3, and for CLBlast for these
// (platform, device) pairs, in the order GPU discovery numbers OpenCL devices.
const int clblast_pairs[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
constexpr int gpu_ids = 4;

bool has_item(const std::vector<std::string> &l, const std::string &t) {
    return std::find(l.begin(), l.end(), t) != l.end();
}

// ---------------------------------------------------------------- rows

// A value that is a plain copy of one settings field.
Rule copy(const char *var, const char *field, Take take) {
    return {[=](Show &s) { s.copy(var, field); }, [=](Out &o) { o.copy(var, field); },
            [=](In &i) { i.take(var, field, take); }};
}

// The special rules, one row each: what differs from a plain copy, with their
// plain parts through Show::copy, Out::copy and In::take.

// "Launch Browser" opens ticked, though the record's launch is off.
Rule launch_browser() {
    return {[](Show &s) { s.add("launchbrowser", Control::check, "1"); },
            [](Out &o) { o.copy("launchbrowser", "launch"); },
            [](In &i) { i.take("launchbrowser", "launch", Take::truth); }};
}

// A check box that shows a "no..." flag the other way round.
Rule inverted(const char *var, const char *field) {
    return {[=](Show &s) { s.add(var, Control::check, s.d.record.at(field) == true ? "0" : "1"); },
            [=](Out &o) { o.put(field, o.get(var) == "0"); },
            [=](In &i) { i.to(var, i.set(field) ? "0" : "1"); }};
}

// The backend choice with its GPU ID, Low VRAM, mmq and Row-Split stands for
// usecpu, usecublas, usevulkan, useclblast, noavx2, failsafe (and mmap off).
void backend_out(Out &o) {
    o.put("usecpu", false);
    o.put("usevulkan", nullptr);
    o.put("usecublas", nullptr);
    o.put("useclblast", nullptr);
    o.put("noavx2", false);
    const std::string gpu = o.get("gpu_choice_var");
    const bool all = gpu == "All";
    const int g = all ? 0 : o.whole("gpu_choice_var") - 1;
    const Backend *b = backend_of(o.get("runopts_var"));
    if (!b) return;
    if (b->family == Family::clblast) {
        if (g < 0 || g >= gpu_ids) o.bad("gpu_choice_var", "a CLBlast device (1 to 4)");
        o.put("useclblast", json::array({clblast_pairs[g][0], clblast_pairs[g][1]}));
    } else if (b->family == Family::cuda) {
        json l = json::array({o.ticked("lowvram_var") ? "lowvram" : "normal"});
        if (!all) l.push_back(std::to_string(g));
        l.push_back(o.ticked("mmq_var") ? "mmq" : "nommq");
        if (o.ticked("rowsplit_var")) l.push_back("rowsplit");
        o.put("usecublas", l);
    } else if (b->family == Family::vulkan) {
        o.put("usevulkan", all ? json::array() : json::array({g}));
    }
    if (b->usecpu) o.put("usecpu", true);
    if (b->noavx2) o.put("noavx2", true);
    if (b->failsafe) o.put("failsafe", true);
    if (b->usecpu && b->failsafe) o.put("usemmap", false);
}

// The keys choose the case; an unavailable choice changes nothing.
void backend_in(In &i) {
    auto select = [&](const std::string &c) {
        if (!i.vars.available(c)) return false;
        i.to("runopts_var", c);
        return true;
    };
    auto gpu_from = [&](const std::vector<std::string> &l) {
        i.to("gpu_choice_var", "All");
        for (int g = 0; g < gpu_ids; g++)
            if (has_item(l, std::to_string(g))) {
                i.to("gpu_choice_var", std::to_string(g + 1));
                break;
            }
    };
    const bool noavx2 = i.set("noavx2");
    const json *vulkan = i.value("usevulkan");
    if (i.set("useclblast")) {
        if (select(noavx2 ? "Use CLBlast (Old CPU)" : "Use CLBlast")) {
            std::string pair;
            for (auto &item : i.items("useclblast")) pair += (pair.empty() ? "" : " ") + item;
            for (int g = 0; g < gpu_ids; g++)
                if (pair == std::to_string(clblast_pairs[g][0]) + " " + std::to_string(clblast_pairs[g][1]))
                    return i.to("gpu_choice_var", std::to_string(g + 1));
            throw ImportStop("CLBlast device pair [" + pair + "] is not among the choices");
        }
    } else if (i.set("usecublas")) {
        if (i.vars.available("Use CuBLAS") || i.vars.available("Use hipBLAS (ROCm)")) {
            select(i.vars.available("Use CuBLAS") ? "Use CuBLAS" : "Use hipBLAS (ROCm)");
            auto l = i.items("usecublas");
            i.to("lowvram_var", has_item(l, "lowvram") ? "1" : "0");
            i.to("mmq_var", has_item(l, "mmq") ? "1" : "0");
            i.to("rowsplit_var", has_item(l, "rowsplit") ? "1" : "0");
            gpu_from(l);
        }
    } else if (vulkan && !vulkan->is_null()) {
        if (select(noavx2 ? "Use Vulkan (Old CPU)" : "Use Vulkan")) gpu_from(i.items("usevulkan"));
    } else if ((noavx2 && i.set("usecpu")) || i.set("failsafe")) {
        select("Failsafe Mode (Older CPU)");
    } else if (noavx2) {
        select("Use CPU (Old CPU)");
    } else if (i.set("usecpu")) {
        select("Use CPU");
    }
}

Rule backend() {
    return {[](Show &s) {
                std::vector<std::string> ids;
                for (int g = 1; g <= gpu_ids; g++) ids.push_back(std::to_string(g));
                ids.push_back("All");
                s.add("runopts_var", Control::combo, s.first_backend, backend_choices);
                s.add("gpu_choice_var", Control::combo, "1", ids);
                s.add("lowvram_var", Control::check, "0");
                s.add("mmq_var", Control::check, "1");
                s.add("rowsplit_var", Control::check, "0");
            },
            backend_out, backend_in};
}

// GPU layers: an empty field leaves the record's count; an import without one shows 0.
Rule gpu_layers() {
    return {[](Show &s) { s.add("gpulayers_var", Control::entry, text_of(s.d.record.at("gpulayers"))); },
            [](Out &o) {
                if (!o.get("gpulayers_var").empty()) o.put("gpulayers", o.whole("gpulayers_var"));
            },
            [](In &i) { i.to("gpulayers_var", i.set("gpulayers") ? i.val("gpulayers") : "0"); }};
}

// A list of numbers as one text: cut at "," or at blanks, shown joined by ",";
// an empty field leaves the record's list.
Rule number_list(const char *var, const char *field) {
    return {[=](Show &s) { s.add(var, Control::entry, joined(s.d.record.at(field))); },
            [=](Out &o) {
                if (!o.get(var).empty()) o.put(field, o.numbers(var));
            },
            [=](In &i) {
                if (i.set(field)) i.to(var, joined(i.m.at(field)));
            }};
}

// BLAS threads: 0 (the same as threads) shows as an empty field.
Rule blas_threads() {
    return {[](Show &s) { s.add("blas_threads_var", Control::entry, ""); },
            [](Out &o) { o.copy("blas_threads_var", "blasthreads"); },
            [](In &i) { i.to("blas_threads_var", i.set("blasthreads") ? i.val("blasthreads") : ""); }};
}

// Custom RoPE: the box and two entries stand for ropeconfig [scale, base], and
// only a scale above 0 ticks the box. A custom scale starts from none (1.0).
Rule rope() {
    return {[](Show &s) {
                const json &r = s.d.record.at("ropeconfig");
                s.add("customrope_var", Control::check, r[0].get<double>() > 0 ? "1" : "0");
                s.add("customrope_scale", Control::entry, "1.0");
                s.add("customrope_base", Control::entry, std::to_string((long long)r[1].get<double>()));
            },
            [](Out &o) {
                if (o.ticked("customrope_var"))
                    o.put("ropeconfig", json::array({o.decimal("customrope_scale"), o.decimal("customrope_base")}));
            },
            [](In &i) {
                const json *r = i.value("ropeconfig");
                if (!i.set("ropeconfig") || !r->is_array() || r->size() < 2) return;
                if ((*r)[0].is_number() && (*r)[0].get<double>() > 0) {
                    i.to("customrope_var", "1");
                    i.to("customrope_scale", text_of((*r)[0]));
                    i.to("customrope_base", text_of((*r)[1]));
                } else {
                    i.to("customrope_var", "0");
                }
            }};
}

// The chat adapter opens at its default, but an import without one empties it.
Rule chat_adapter() {
    return {[](Show &s) { s.copy("chatcompletionsadapter_var", "chatcompletionsadapter"); },
            [](Out &o) { o.copy("chatcompletionsadapter_var", "chatcompletionsadapter"); },
            [](In &i) {
                const char *f = "chatcompletionsadapter";
                i.to("chatcompletionsadapter_var", i.set(f) ? i.val(f) : "");
            }};
}

// Text LoRA and its base make the lora list; a base without a LoRA is dropped.
Rule lora() {
    return {[](Show &s) {
                s.add("lora_var", Control::entry, "");
                s.add("lora_base_var", Control::entry, "");
            },
            [](Out &o) {
                const std::string l = o.get("lora_var"), base = o.get("lora_base_var");
                o.put("lora", l.empty() ? json(nullptr) : base.empty() ? json::array({l}) : json::array({l, base}));
            },
            [](In &i) {
                i.to("lora_var", "");
                i.to("lora_base_var", "");
                if (!i.set("lora")) return;
                auto l = i.items("lora");
                if (!l.empty()) i.to("lora_var", l[0]);
                if (l.size() >= 2) i.to("lora_base_var", l[1]);
            }};
}

// SSL certificate and key make the ssl pair, written only with both.
Rule ssl() {
    return {[](Show &s) {
                s.add("ssl_cert_var", Control::entry, "");
                s.add("ssl_key_var", Control::entry, "");
            },
            [](Out &o) {
                const std::string cert = o.get("ssl_cert_var"), key = o.get("ssl_key_var");
                o.put("ssl", cert.empty() || key.empty() ? json(nullptr) : json::array({cert, key}));
            },
            [](In &i) {
                i.to("ssl_cert_var", "");
                i.to("ssl_key_var", "");
                auto l = i.items("ssl");
                if (!i.set("ssl") || l.size() != 2) return;
                i.to("ssl_cert_var", l[0]);
                i.to("ssl_key_var", l[1]);
            }};
}

// Horde: written only while "Configure for Horde" is ticked (key and worker name
// only both together), which an import ticks with a key. The fields open with
// the name "ombrel" and the server's own limits.
Rule horde() {
    static const char *const name = "ombrel";
    return {[](Show &s) {
                s.add("usehorde_var", Control::check, "0");
                s.add("horde_name_var", Control::entry, name);
                s.add("horde_gen_var", Control::entry, std::to_string(maxhordelen));
                s.add("horde_context_var", Control::entry, std::to_string(maxhordectx));
                s.copy("horde_apikey_var", "hordekey");
                s.copy("horde_workername_var", "hordeworkername");
            },
            [](Out &o) {
                if (!o.ticked("usehorde_var")) return;
                o.put("hordemodelname", o.get("horde_name_var"));
                o.put("hordegenlen", o.whole("horde_gen_var"));
                o.put("hordemaxctx", o.whole("horde_context_var"));
                if (o.get("horde_apikey_var").empty() || o.get("horde_workername_var").empty()) return;
                o.copy("horde_apikey_var", "hordekey");
                o.copy("horde_workername_var", "hordeworkername");
            },
            [](In &i) {
                i.to("horde_name_var", i.set("hordemodelname") ? i.val("hordemodelname") : name);
                i.to("horde_context_var", i.set("hordemaxctx") ? i.val("hordemaxctx") : std::to_string(maxhordectx));
                i.to("horde_gen_var", i.set("hordegenlen") ? i.val("hordegenlen") : std::to_string(maxhordelen));
                i.take("horde_apikey_var", "hordekey", Take::set_or_initial);
                i.take("horde_workername_var", "hordeworkername", Take::set_or_initial);
                i.to("usehorde_var", i.set("hordekey") ? "1" : "0");
            }};
}

// A model path whose empty field leaves the record's path.
Rule keep_when_empty(const char *var, const char *field) {
    return {[=](Show &s) { s.copy(var, field); },
            [=](Out &o) {
                if (!o.get(var).empty()) o.copy(var, field);
            },
            [=](In &i) { i.take(var, field, Take::set_or_initial); }};
}

// A limit of which 0 means none (clamped mode, the image memory bound): a
// number of 0 or less is written as 0; an import takes the whole part.
Rule zero_or_more(const char *var, const char *field) {
    return {[=](Show &s) { s.copy(var, field); },
            [=](Out &o) { o.put(field, std::max(0, o.whole(var))); },
            [=](In &i) {
                i.to(var, i.set(field) ? std::to_string((int)i.m.at(field).get<double>()) : i.initial(field));
            }};
}

// Image and OuteTTS threads: their 0 (the same as threads) shows as the thread count.
void show_threads(Show &s, const char *var) { s.add(var, Control::entry, std::to_string(s.d.threads)); }
void take_threads(In &i, const char *var, const char *field) {
    i.to(var, i.set(field) ? i.val(field) : std::to_string(i.d.threads));
}
Rule thread_count(const char *var, const char *field) {
    return {[=](Show &s) { show_threads(s, var); }, [=](Out &o) { o.copy(var, field); },
            [=](In &i) { take_threads(i, var, field); }};
}

// The image VAE is written empty while "Use TAE SD" is ticked.
Rule sd_vae() {
    return {[](Show &s) { s.copy("sd_vae_var", "sdvae"); },
            [](Out &o) { o.put("sdvae", o.ticked("sd_vaeauto_var") ? "" : o.get("sd_vae_var")); },
            [](In &i) { i.take("sd_vae_var", "sdvae", Take::set_or_initial); }};
}

// "Compress Weights" sets sdquant (never clears it) and drops the image LoRA;
// the multiplier is written only with a LoRA path.
Rule sd_lora() {
    return {[](Show &s) {
                s.copy("sd_quant_var", "sdquant");
                s.copy("sd_lora_var", "sdlora");
                s.copy("sd_loramult_var", "sdloramult");
            },
            [](Out &o) {
                if (o.ticked("sd_quant_var")) {
                    o.put("sdquant", true);
                    o.put("sdlora", "");
                } else if (!o.get("sd_lora_var").empty()) {
                    o.copy("sd_lora_var", "sdlora");
                    o.put("sdloramult", o.decimal("sd_loramult_var"));
                } else {
                    o.put("sdlora", "");
                }
            },
            [](In &i) {
                i.take("sd_quant_var", "sdquant", Take::truth);
                i.take("sd_lora_var", "sdlora", Take::set_or_initial);
                i.take("sd_loramult_var", "sdloramult", Take::set_or_initial);
            }};
}

// OuteTTS: its five settings are written only when both model files are named.
Rule tts() {
    static const std::pair<const char *, const char *> copies[] = {{"tts_model_var", "ttsmodel"},
                                                                   {"wavtokenizer_var", "ttswavtokenizer"},
                                                                   {"ttsgpu_var", "ttsgpu"},
                                                                   {"ttsmaxlen_var", "ttsmaxlen"}};
    return {[](Show &s) {
                show_threads(s, "tts_threads_var");
                for (auto [var, field] : copies) s.copy(var, field);
            },
            [](Out &o) {
                if (o.get("tts_model_var").empty() || o.get("wavtokenizer_var").empty()) return;
                o.copy("tts_threads_var", "ttsthreads");
                for (auto [var, field] : copies) o.copy(var, field);
            },
            [](In &i) {
                take_threads(i, "tts_threads_var", "ttsthreads");
                i.take("tts_model_var", "ttsmodel", Take::set_or_initial);
                i.take("wavtokenizer_var", "ttswavtokenizer", Take::set_or_initial);
                i.take("ttsgpu_var", "ttsgpu", Take::present_or_initial);
                i.take("ttsmaxlen_var", "ttsmaxlen", Take::set_or_initial);
            }};
}

// Model administration is written off while "CLI Terminal Only" is ticked.
Rule admin() {
    return {[](Show &s) { s.copy("admin_var", "admin"); },
            [](Out &o) { o.put("admin", o.ticked("admin_var") && !o.ticked("terminalonly")); },
            [](In &i) { i.take("admin_var", "admin", Take::present_or_initial); }};
}

// An empty admin password field is an empty password, not none.
Rule admin_password() {
    return {[](Show &s) { s.copy("admin_password_var", "adminpassword"); },
            [](Out &o) { o.put("adminpassword", o.get("admin_password_var")); },
            [](In &i) { i.take("admin_password_var", "adminpassword", Take::set_or_initial); }};
}

} // namespace

// ---------------------------------------------------------------- the table

// Every value, in the order an import fills them: an import that stops at a
// choice not offered keeps what came before it, and the reactions of some
// values change others (FastForwarding clears ContextShift, Horde takes the
// model's name). An export goes the same way and stops at the first bad text.
const std::vector<Rule> &value_passes::rules() {
    using enum Take;
    static const std::vector<Rule> table = {
        copy("threads_var", "threads", if_present),
        copy("usemlock", "usemlock", truth),
        copy("debugmode", "debugmode", if_present),
        launch_browser(),
        copy("highpriority", "highpriority", truth),
        copy("usemmap", "usemmap", truth),
        copy("smartcontext", "smartcontext", truth),
        copy("flashattention", "flashattention", truth),
        inverted("contextshift", "noshift"),
        inverted("fastforward", "nofastforward"),
        copy("remotetunnel", "remotetunnel", truth),
        copy("keepforeground", "foreground", truth),
        copy("terminalonly", "cli", truth),
        copy("quietmode", "quiet", truth),
        copy("nocertifymode", "nocertify", truth),
        copy("nomodel", "nomodel", truth),
        copy("quantkv_var", "quantkv", if_present),
        backend(),
        gpu_layers(),
        number_list("tensor_split_str_vars", "tensor_split"),
        number_list("draftgpusplit_str_vars", "draftgpusplit"),
        blas_threads(),
        copy("context_var", "contextsize", if_set),
        rope(),
        copy("moeexperts_var", "moeexperts", if_set),
        copy("defaultgenamt_var", "defaultgenamt", if_set),
        copy("nobostoken_var", "nobostoken", present_or_initial),
        copy("blas_size_var", "blasbatchsize", if_set),
        copy("version_var", "forceversion", set_or_initial),
        chat_adapter(),
        copy("model_var", "model_param", set_or_initial),
        lora(),
        copy("preloadstory_var", "preloadstory", set_or_initial),
        copy("savedatafile_var", "savedatafile", set_or_initial),
        copy("mmproj_var", "mmproj", set_or_initial),
        copy("visionmaxres_var", "visionmaxres", if_set),
        copy("draftmodel_var", "draftmodel", set_or_initial),
        copy("draftamount_var", "draftamount", if_present),
        copy("draftgpulayers_var", "draftgpulayers", if_present),
        ssl(),
        copy("password_var", "password", set_or_initial),
        copy("port_var", "port_param", set_or_initial),
        copy("host_var", "host", set_or_initial),
        copy("rpc_var", "rpc", set_or_initial),
        copy("multiuser_var", "multiuser", present_or_initial),
        copy("parallel_var", "parallel", set_or_initial),
        copy("multiplayer_var", "multiplayer", present_or_initial),
        copy("websearch_var", "websearch", present_or_initial),
        horde(),
        keep_when_empty("sd_model_var", "sdmodel"),
        zero_or_more("sd_clamped_var", "sdclamped"),
        thread_count("sd_threads_var", "sdthreads"),
        copy("sd_notile_var", "sdnotile", truth),
        zero_or_more("sd_maxmem_var", "sdmaxmem"),
        copy("sd_vaeauto_var", "sdvaeauto", truth),
        sd_vae(),
        keep_when_empty("sd_t5xxl_var", "sdt5xxl"),
        keep_when_empty("sd_clipl_var", "sdclipl"),
        keep_when_empty("sd_clipg_var", "sdclipg"),
        keep_when_empty("sd_clipmerges_var", "sdclipmerges"),
        sd_lora(),
        keep_when_empty("whisper_model_var", "whispermodel"),
        keep_when_empty("embeddings_model_var", "embeddingsmodel"),
        tts(),
        admin(),
        copy("admin_dir_var", "admindir", set_or_initial),
        admin_password(),
    };
    return table;
}

const std::vector<std::string> backend_choices = [] {
    std::vector<std::string> out;
    for (auto &b : backends) out.push_back(b.choice);
    return out;
}();

const char *backend_family(const std::string &choice) {
    const Backend *b = backend_of(choice);
    if (!b) return "";
    switch (b->family) {
    case Family::cpu: return "cpu";
    case Family::cuda: return "cuda";
    case Family::vulkan: return "vulkan";
    case Family::clblast: return "clblast";
    }
    return "";
}
