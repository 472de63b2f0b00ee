// The launcher's transfer between its values and the settings record, over a
// plain map of values (no window needed).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "launcher/mapping.h"
#include "support/test_support.h"

namespace {

struct MapVars : LauncherVars {
    std::map<std::string, std::string> v;
    std::set<std::string> choices;
    std::vector<std::string> reactions;
    bool in_import = false, modelfile_during_import = false;

    explicit MapVars(std::set<std::string> available = {backend_choices.begin(), backend_choices.end()})
        : choices(std::move(available)) {
        for (auto &s : launcher_state("Use CPU", 6)) v[s.name] = s.initial;
    }
    std::string get(const std::string &n) override {
        EXPECT_TRUE(v.count(n)) << "no launcher value " << n;
        return v[n];
    }
    void set(const std::string &n, const std::string &value) override {
        EXPECT_TRUE(v.count(n)) << "no launcher value " << n;
        v[n] = value;
    }
    bool available(const std::string &c) override { return choices.count(c) > 0; }
    void react(const std::string &r) override {
        if (in_import) modelfile_during_import = true;
        reactions.push_back(r);
    }
    void importing(bool on) override { in_import = on; }
};

Settings exported(MapVars &vars, Settings rec = {}) {
    export_vars(vars, rec, 6);
    return rec;
}

TEST(LauncherMapping, BackendExportTable) {
    struct Case {
        std::string choice, gpu;
        bool lowvram, mmq, rowsplit;
        const char *field;
        json expect;
    } cases[] = {
        {"Use CuBLAS", "All", false, true, false, "usecublas", {"normal", "mmq"}},
        {"Use CuBLAS", "2", false, true, false, "usecublas", {"normal", "1", "mmq"}},
        {"Use hipBLAS (ROCm)", "All", true, false, true, "usecublas", {"lowvram", "nommq", "rowsplit"}},
        {"Use Vulkan", "3", false, false, false, "usevulkan", {2}},
        {"Use Vulkan", "All", false, false, false, "usevulkan", json::array()},
        {"Use CLBlast", "4", false, false, false, "useclblast", {1, 1}},
        {"Use CLBlast (Old CPU)", "2", false, false, false, "useclblast", {1, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.choice + " " + c.gpu);
        MapVars vars;
        vars.v["runopts_var"] = c.choice;
        vars.v["gpu_choice_var"] = c.gpu;
        vars.v["lowvram_var"] = c.lowvram ? "1" : "0";
        vars.v["mmq_var"] = c.mmq ? "1" : "0";
        vars.v["rowsplit_var"] = c.rowsplit ? "1" : "0";
        json rec = settings_to_json(exported(vars));
        EXPECT_EQ(rec[c.field], c.expect);
        for (const char *other : {"usecublas", "usevulkan", "useclblast"})
            if (std::string(other) != c.field) { EXPECT_TRUE(rec[other].is_null()) << other; }
        EXPECT_EQ(rec["noavx2"], c.choice == "Use CLBlast (Old CPU)");
        EXPECT_FALSE(rec["usecpu"]);
    }
}

TEST(LauncherMapping, CpuChoicesAndTheirOverrides) {
    MapVars vars;
    vars.v["runopts_var"] = "Failsafe Mode (Older CPU)";
    vars.v["usemmap"] = "1";
    Settings rec = exported(vars);
    EXPECT_FALSE(rec.usemmap);
    EXPECT_TRUE(rec.usecpu && rec.noavx2 && rec.failsafe);

    vars.v["runopts_var"] = "Use CPU (Old CPU)";
    rec = exported(vars);
    EXPECT_TRUE(rec.usemmap);
    EXPECT_TRUE(rec.noavx2);
    EXPECT_FALSE(rec.usecpu);

    // Administration cannot go together with the terminal-only mode.
    vars.v["admin_var"] = "1";
    vars.v["terminalonly"] = "1";
    EXPECT_FALSE(exported(vars).admin);
    vars.v["terminalonly"] = "0";
    EXPECT_TRUE(exported(vars).admin);
}

TEST(LauncherMapping, TensorSplitTextsAndBadInput) {
    for (const char *text : {"3,2", "3 2", "3, 2"}) {
        MapVars vars;
        vars.v["tensor_split_str_vars"] = text;
        EXPECT_EQ(exported(vars).tensor_split, (std::vector<double>{3.0, 2.0})) << text;
    }
    // Every bad text names its field and leaves the record untouched.
    struct Bad {
        const char *var, *text, *label;
    } bad[] = {{"tensor_split_str_vars", "3,,2", "Tensor Split:"}, {"threads_var", "abc", "Threads:"},
               {"gpulayers_var", "1.5", "GPU Layers:"},         {"port_var", "50O1", "Port:"},
               {"sd_clamped_var", "", "Clamped Mode"},          {"gpu_choice_var", "x", "GPU ID:"},
               {"defaultgenamt_var", "99999999999", "Default Gen Amt:"}};
    for (auto &b : bad) {
        SCOPED_TRACE(b.var);
        MapVars vars;
        vars.v[b.var] = b.text;
        vars.v["model_var"] = "changed.gguf";
        Settings rec;
        rec.model_param = "before.gguf";
        try {
            export_vars(vars, rec, 6);
            ADD_FAILURE() << "no error";
        } catch (const LauncherInputError &e) {
            EXPECT_NE(std::string(e.what()).find(b.label), std::string::npos) << e.what();
        }
        EXPECT_EQ(rec.model_param, "before.gguf");
    }
}

TEST(LauncherMapping, EmptyFieldsAndWhatTheyKeep) {
    MapVars vars;
    vars.v["threads_var"] = "";
    vars.v["port_var"] = "";
    vars.v["defaultgenamt_var"] = "";
    vars.v["gpulayers_var"] = "";
    Settings before;
    before.sdmodel = "img.safetensors";
    before.whispermodel = "w.bin";
    before.gpulayers = 7;
    Settings rec = exported(vars, before);
    EXPECT_EQ(rec.threads, 6);
    EXPECT_EQ(rec.port_param, 5001);
    EXPECT_EQ(rec.defaultgenamt, 512);
    EXPECT_EQ(rec.gpulayers, 7);
    // Empty model fields of other kinds leave the record's value.
    EXPECT_EQ(rec.sdmodel, "img.safetensors");
    EXPECT_EQ(rec.whispermodel, "w.bin");
    EXPECT_FALSE(rec.model_param.has_value());
    EXPECT_EQ(rec.contextsize, 4096);
    EXPECT_EQ(rec.blasbatchsize, 512);
}

TEST(LauncherMapping, ImportOfAnEmptyMapping) {
    MapVars vars;
    vars.v["contextshift"] = "0";
    vars.v["fastforward"] = "0";
    vars.v["multiuser_var"] = "0";
    vars.v["launchbrowser"] = "1";
    vars.v["lowvram_var"] = "1";
    vars.v["context_var"] = "9";
    vars.v["threads_var"] = "3";
    vars.v["horde_name_var"] = "x";
    import_vars(vars, json::object(), 6);
    std::map<std::string, std::string> expect = {
        {"contextshift", "1"}, {"fastforward", "1"},    {"multiuser_var", "1"},    {"launchbrowser", "0"},
        {"lowvram_var", "1"},  {"context_var", "9"},    {"threads_var", "3"},      {"gpulayers_var", "0"},
        {"version_var", "0"},  {"port_var", "5001"},    {"horde_name_var", "ombrel"}, {"horde_context_var", "4096"},
        {"horde_gen_var", "400"}, {"sd_threads_var", "6"}, {"tts_threads_var", "6"}, {"ttsmaxlen_var", "4096"},
        {"sd_loramult_var", "1.0"}, {"runopts_var", "Use CPU"}, {"chatcompletionsadapter_var", ""}};
    for (auto &[k, v] : expect) EXPECT_EQ(vars.v[k], v) << k;
    EXPECT_EQ(vars.reactions, std::vector<std::string>{"gui_changed_modelfile"});
    EXPECT_FALSE(vars.modelfile_during_import);
}

TEST(LauncherMapping, ImportBackendCases) {
    struct Case {
        json map;
        std::set<std::string> avail;
        std::string choice, gpu;
    } cases[] = {
        {{{"useclblast", {1, 1}}}, {"Use CPU", "Use CLBlast"}, "Use CLBlast", "4"},
        {{{"useclblast", {0, 1}}, {"noavx2", true}}, {"Use CPU", "Use CLBlast (Old CPU)"}, "Use CLBlast (Old CPU)", "3"},
        {{{"usecublas", {"lowvram", "2", "mmq"}}}, {"Use CPU", "Use hipBLAS (ROCm)"}, "Use hipBLAS (ROCm)", "3"},
        {{{"usecublas", {"normal"}}}, {"Use CPU", "Use CuBLAS"}, "Use CuBLAS", "All"},
        {{{"usevulkan", json::array()}}, {"Use CPU", "Use Vulkan"}, "Use Vulkan", "All"},
        {{{"usevulkan", {1}}}, {"Use CPU", "Use Vulkan"}, "Use Vulkan", "2"},
        // An unavailable choice changes nothing, and later cases are not tried.
        {{{"usevulkan", {1}}, {"usecpu", true}}, {"Use CPU", "Use CuBLAS"}, "Use CuBLAS", "1"},
        {{{"noavx2", true}, {"usecpu", true}}, {"Use CPU", "Failsafe Mode (Older CPU)"}, "Failsafe Mode (Older CPU)", "1"},
        {{{"noavx2", true}}, {"Use CPU", "Use CPU (Old CPU)"}, "Use CPU (Old CPU)", "1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.map.dump());
        MapVars vars(c.avail);
        vars.v["runopts_var"] = *c.avail.rbegin() == "Use CPU" ? "Use CPU" : "Use CuBLAS";
        if (c.choice != "Use CuBLAS") vars.v["runopts_var"] = "Use CPU";
        import_vars(vars, c.map, 6);
        EXPECT_EQ(vars.v["runopts_var"], c.choice);
        EXPECT_EQ(vars.v["gpu_choice_var"], c.gpu);
    }
    MapVars vars;
    import_vars(vars, {{"usecublas", {"lowvram", "mmq", "rowsplit"}}}, 6);
    EXPECT_EQ(vars.v["lowvram_var"], "1");
    EXPECT_EQ(vars.v["mmq_var"], "1");
    EXPECT_EQ(vars.v["rowsplit_var"], "1");
}

TEST(LauncherMapping, TemplateImportPicksTheBackendAfterTheEstimate) {
    MapVars vars;
    import_vars(vars, {{"istemplate", true}, {"model_param", "m.gguf"}}, 6);
    EXPECT_EQ(vars.reactions, (std::vector<std::string>{"gui_changed_modelfile", "auto_set_backend_gui_manual"}));
    EXPECT_EQ(vars.v["model_var"], "m.gguf");
}

TEST(LauncherMapping, ImportStopsAtAChoiceNotOffered) {
    MapVars vars;
    import_vars(vars, {{"threads", 9}, {"contextsize", 5000}, {"port_param", 6000}}, 6);
    EXPECT_EQ(vars.v["threads_var"], "9");   // set before the bad entry
    EXPECT_EQ(vars.v["port_var"], "5001");   // not reached
    EXPECT_FALSE(vars.in_import);
    EXPECT_TRUE(vars.reactions.empty());
}

TEST(LauncherMapping, RecordRoundTripsThroughTheValues) {
    Settings rec;
    rec.model_param = "/models/m.gguf";
    rec.usecublas = std::vector<std::string>{"normal", "1", "nommq", "rowsplit"};
    rec.gpulayers = 20;
    rec.contextsize = 16384;
    rec.blasbatchsize = 1024;
    rec.tensor_split = std::vector<double>{3.0, 2.0};
    rec.ropeconfig = {0.5, 20000.0};
    rec.lora = std::vector<std::string>{"l.bin", "base.bin"};
    rec.ssl = std::vector<std::string>{"c.pem", "k.pem"};
    rec.password = "pw";
    rec.port_param = 6001;
    rec.hordekey = "key";
    rec.hordeworkername = "worker";
    rec.hordemodelname = "ombrel/m";
    rec.hordegenlen = 300;
    rec.hordemaxctx = 2048;
    rec.sdmodel = "img.gguf";
    rec.sdlora = "sdl.safetensors";
    rec.sdloramult = 0.5;
    rec.ttsmodel = "tts.gguf";
    rec.ttswavtokenizer = "wav.gguf";
    rec.ttsgpu = true;
    rec.multiuser = 4;
    rec.quantkv = 2;
    rec.flashattention = true;
    rec.noshift = true;
    rec.admin = true;
    rec.admindir = "/cfg";
    MapVars vars;
    import_vars(vars, settings_to_json(rec), 6);
    EXPECT_EQ(vars.v["tensor_split_str_vars"], "3.0,2.0");
    EXPECT_EQ(vars.v["customrope_scale"], "0.5");
    Settings back = exported(vars);
    json a = settings_to_json(rec), b = settings_to_json(back);
    for (const char *k : {"model_param", "usecublas", "gpulayers", "contextsize", "blasbatchsize", "tensor_split",
                          "ropeconfig", "lora", "ssl", "password", "port_param", "hordekey", "hordeworkername",
                          "hordemodelname", "hordegenlen", "hordemaxctx", "sdmodel", "sdlora", "sdloramult",
                          "ttsmodel", "ttswavtokenizer", "ttsgpu", "multiuser", "quantkv", "flashattention",
                          "noshift", "admin", "admindir"})
        EXPECT_EQ(a[k], b[k]) << k;
}

} // namespace
