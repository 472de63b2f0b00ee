// The launcher's transfer between its values and the settings record, over a
// plain map of values (no window needed).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "launcher/mapping.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

// Runs export_vars and import_vars against launcher values held as plain strings, so the rules
// between window text and settings record can be checked by name. MapVars starts from the texts of
// launcher_state; a test then changes entries in v, exports into a Settings record or imports a
// JSON object, and compares the record's JSON, the texts in v or the recorded reactions. The
// import brackets its work with calls to importing, which is how a reaction fired too early can be
// told from one fired afterwards. The larger tables keep one row per rule, and their loops build a
// new MapVars for each row so that no row depends on another.
struct MapVars : LauncherVars {
    // Holds one text per value name. Tests write to it with operator[], which adds an unknown name
    // without complaint, so a name used in a test has to match one from launcher_state.
    std::map<std::string, std::string> v;
    // The backends that available() accepts. It has no effect on the text already in runopts_var,
    // which starts as "Use CPU" whatever the set holds.
    std::set<std::string> choices;
    std::vector<std::string> reactions;
    // The second flag latches: a reaction of any name that arrives while in_import is true sets
    // it, and nothing clears it again, so it speaks for the whole life of the object.
    bool in_import = false, modelfile_during_import = false;

    // By default every entry of backend_choices is offered; a test passes a smaller set to make an
    // import meet a backend it cannot select. The 6 is the thread count that the tests also hand
    // to import and export.
    explicit MapVars(std::set<std::string> available = {backend_choices.begin(), backend_choices.end()})
        : choices(std::move(available)) {
        for (auto &s : launcher_state("Use CPU", 6)) v[s.name] = s.initial;
    }
    std::string get(const std::string &n) override {
        // EXPECT records a failure but does not stop, so an unknown name goes on to the lookup
        // below, which inserts an empty text and returns it.
        EXPECT_TRUE(v.count(n)) << "no launcher value " << n;
        return v[n];
    }
    void set(const std::string &n, const std::string &value) override {
        EXPECT_TRUE(v.count(n)) << "no launcher value " << n;
        v[n] = value;
    }
    bool available(const std::string &c) override { return choices.count(c) > 0; }
    void react(const std::string &r) override {
        // This check relies on importing(false) being called before the reactions that belong
        // after an import.
        if (in_import) modelfile_during_import = true;
        reactions.push_back(r);
    }
    void importing(bool on) override { in_import = on; }
};

// The record is taken by value, so the caller's copy stays as it was and can be used again as a
// starting point. A LauncherInputError from the export passes through to the test.
Settings exported(MapVars &vars, Settings rec = {}) {
    export_vars(vars, rec, 6);
    return rec;
}

// Each row picks a GPU backend and expects exactly one of the three backend fields to be filled.
// GPU choices count from 1 in the window and from 0 in the record: "3" with Vulkan becomes [2],
// while "All" leaves the number out.
TEST(LauncherMapping, BackendExportTable) {
    struct Case {
        std::string choice, gpu;
        bool lowvram, mmq, rowsplit;
        const char *field;
        // For CUDA the order of the list matters, since JSON arrays compare element by element:
        // memory mode, GPU number if any, mmq or nommq, then rowsplit if ticked. For CLBlast the
        // pair [a, b] stands for choice a + 2b + 1, so "4" gives [1, 1] and "2" gives [1, 0]. An
        // empty list is written as json::array() because empty braces would make a null.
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
        // The fields of the other backends have to be null, or a record could name two backends at
        // once. Indexing a missing key also yields null here, so an absent field passes too.
        for (const char *other : {"usecublas", "usevulkan", "useclblast"})
            if (std::string(other) != c.field) { EXPECT_TRUE(rec[other].is_null()) << other; }
        // Only the row with the old-CPU backend may set noavx2. A GPU backend never sets usecpu in
        // these rows.
        EXPECT_EQ(rec["noavx2"], c.choice == "Use CLBlast (Old CPU)");
        EXPECT_FALSE(rec["usecpu"]);
    }
}

// The failsafe choice overrides a ticked usemmap, but only in the record. The second export uses
// the same launcher values and gets usemmap back, which shows that the tick itself was left alone.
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
    // "Use CPU (Old CPU)" is recorded by noavx2 alone. Setting usecpu as well would make it read
    // back as the failsafe choice, because an import takes noavx2 together with usecpu for that
    // one.
    EXPECT_FALSE(rec.usecpu);

    // Administration cannot go together with the terminal-only mode.
    vars.v["admin_var"] = "1";
    vars.v["terminalonly"] = "1";
    EXPECT_FALSE(exported(vars).admin);
    // admin_var is still "1" from above, so clearing terminalonly is enough to bring admin back:
    // the conflict is settled during the export and not by changing the value.
    vars.v["terminalonly"] = "0";
    EXPECT_TRUE(exported(vars).admin);
}

TEST(LauncherMapping, TensorSplitTextsAndBadInput) {
    // A comma, a space, or a comma followed by a space each count as one separator. Two commas in
    // a row do not, as the "3,,2" entry below shows.
    for (const char *text : {"3,2", "3 2", "3, 2"}) {
        MapVars vars;
        vars.v["tensor_split_str_vars"] = text;
        EXPECT_EQ(exported(vars).tensor_split, (std::vector<double>{3.0, 2.0})) << text;
    }
    // Every bad text names its field and leaves the record untouched.
    struct Bad {
        // The label is looked for inside the error message, so the rest of the wording is free to
        // change. Among the texts, "1.5" is refused because a whole number is wanted, "50O1"
        // contains a letter O, and 99999999999 does not fit a 32-bit integer. The GPU ID is
        // checked even though the backend here is "Use CPU".
        const char *var, *text, *label;
    } bad[] = {{"tensor_split_str_vars", "3,,2", "Tensor Split:"}, {"threads_var", "abc", "Threads:"},
               {"gpulayers_var", "1.5", "GPU Layers:"},         {"port_var", "50O1", "Port:"},
               {"sd_clamped_var", "", "Clamped Mode"},          {"gpu_choice_var", "x", "GPU ID:"},
               {"sd_maxmem_var", "lots", "Max Image Memory (MB):"},
               {"defaultgenamt_var", "99999999999", "Default Gen Amt:"}};
    for (auto &b : bad) {
        SCOPED_TRACE(b.var);
        MapVars vars;
        vars.v[b.var] = b.text;
        // A valid change next to the bad one. If the export wrote fields as it went along, this
        // name could reach the record before the error; the check after the catch would then see
        // it.
        vars.v["model_var"] = "changed.gguf";
        Settings rec;
        rec.model_param = "before.gguf";
        try {
            export_vars(vars, rec, 6);
            // ADD_FAILURE does not throw, so it is not mistaken for the expected error, and the
            // loop continues with the next text.
            ADD_FAILURE() << "no error";
        } catch (const LauncherInputError &e) {
            EXPECT_NE(std::string(e.what()).find(b.label), std::string::npos) << e.what();
        }
        EXPECT_EQ(rec.model_param, "before.gguf");
    }
}

// An empty entry can mean three things: take a fixed default (port 5001, 512 tokens), take the
// thread count passed in (6), or keep what the record already holds (gpulayers stays 7).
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
    // The main model differs from the image and speech models above: an empty text here clears the
    // field to no value, so that a model can be deselected.
    EXPECT_FALSE(rec.model_param.has_value());
    // The two sliders were not touched and both stand at position 5. In the context list that is
    // the sixth entry, 4096, and in the batch list, which begins with -1, it is 512.
    EXPECT_EQ(rec.contextsize, 4096);
    EXPECT_EQ(rec.blasbatchsize, 512);
}

TEST(LauncherMapping, ImportOfAnEmptyMapping) {
    MapVars vars;
    // These values are moved away from what the import is expected to write, or set to something
    // recognisable, so that a reset can be told from a value that was left alone.
    vars.v["contextshift"] = "0";
    vars.v["fastforward"] = "0";
    vars.v["multiuser_var"] = "0";
    vars.v["launchbrowser"] = "1";
    vars.v["lowvram_var"] = "1";
    vars.v["context_var"] = "9";
    vars.v["threads_var"] = "3";
    vars.v["horde_name_var"] = "x";
    import_vars(vars, json::object(), 6);
    // A missing field does not always lead back to the opening text. launchbrowser opens as "1"
    // but becomes "0", gpulayers_var goes from "-1" to "0", and the adapter loses "AutoGuess".
    // lowvram_var, context_var and threads_var keep what the test put there.
    std::map<std::string, std::string> expect = {
        {"contextshift", "1"}, {"fastforward", "1"},    {"multiuser_var", "1"},    {"launchbrowser", "0"},
        {"lowvram_var", "1"},  {"context_var", "9"},    {"threads_var", "3"},      {"gpulayers_var", "0"},
        {"version_var", "0"},  {"port_var", "5001"},    {"horde_name_var", "ombrel"}, {"horde_context_var", "4096"},
        {"horde_gen_var", "400"}, {"sd_threads_var", "6"}, {"tts_threads_var", "6"}, {"ttsmaxlen_var", "4096"},
        {"sd_loramult_var", "1.0"}, {"runopts_var", "Use CPU"}, {"chatcompletionsadapter_var", ""}};
    for (auto &[k, v] : expect) EXPECT_EQ(vars.v[k], v) << k;
    // A completed import reports the model file once, even when the mapping names no model, and
    // does so after importing(false). The next check covers that order.
    EXPECT_EQ(vars.reactions, std::vector<std::string>{"gui_changed_modelfile"});
    EXPECT_FALSE(vars.modelfile_during_import);
}

// Reading back turns the record's numbers from base 0 to base 1: usecublas with "2" selects "3",
// and CLBlast [0, 1] selects 0 + 2 * 1 + 1 = "3". A CUDA or Vulkan list without a number means
// "All".
TEST(LauncherMapping, ImportBackendCases) {
    struct Case {
        json map;
        // usecublas stands for both CUDA-family backends, so this set decides the outcome: with
        // only hipBLAS offered the import selects hipBLAS, and with only CuBLAS offered it selects
        // CuBLAS.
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
        // Together with the next line this starts rows that expect "Use CuBLAS" on that backend
        // and all others on "Use CPU". In the row with the unavailable Vulkan this makes
        // "unchanged" visible: falling through to usecpu would show as "Use CPU".
        vars.v["runopts_var"] = *c.avail.rbegin() == "Use CPU" ? "Use CPU" : "Use CuBLAS";
        if (c.choice != "Use CuBLAS") vars.v["runopts_var"] = "Use CPU";
        import_vars(vars, c.map, 6);
        EXPECT_EQ(vars.v["runopts_var"], c.choice);
        EXPECT_EQ(vars.v["gpu_choice_var"], c.gpu);
    }
    // With every backend offered, the words in the usecublas list also have to arrive at their
    // check boxes. lowvram_var and rowsplit_var open as "0", so their "1" can only come from the
    // import.
    MapVars vars;
    import_vars(vars, {{"usecublas", {"lowvram", "mmq", "rowsplit"}}}, 6);
    EXPECT_EQ(vars.v["lowvram_var"], "1");
    EXPECT_EQ(vars.v["mmq_var"], "1");
    EXPECT_EQ(vars.v["rowsplit_var"], "1");
}

TEST(LauncherMapping, TemplateImportPicksTheBackendAfterTheEstimate) {
    MapVars vars;
    import_vars(vars, {{"istemplate", true}, {"model_param", "m.gguf"}}, 6);
    // Vector equality checks the order as well as the names. The second reaction comes from
    // istemplate; an import without it reports only the first.
    EXPECT_EQ(vars.reactions, (std::vector<std::string>{"gui_changed_modelfile", "auto_set_backend_gui_manual"}));
    EXPECT_EQ(vars.v["model_var"], "m.gguf");
}

TEST(LauncherMapping, ImportStopsAtAChoiceNotOffered) {
    MapVars vars;
    // 5000 is not among the context slider's values, so there is no position to store for it. The
    // import gives up at that field without throwing.
    import_vars(vars, {{"threads", 9}, {"contextsize", 5000}, {"port_param", 6000}}, 6);
    EXPECT_EQ(vars.v["threads_var"], "9");   // set before the bad entry
    EXPECT_EQ(vars.v["port_var"], "5001");   // not reached
    // The end of the import has to be announced even when it stops early, or the launcher would go
    // on treating later changes as part of it. The reactions of a completed import are left out in
    // this case.
    EXPECT_FALSE(vars.in_import);
    EXPECT_TRUE(vars.reactions.empty());
}

// Every value of the window with the text it opens with.
TEST(LauncherMapping, InitialValues) {
    // The comparison at the end works in both directions, so a value added to or removed from
    // launcher_state needs the same change here. The sliders are listed by position and not by
    // size: "5" for context_var means 4096.
    const std::map<std::string, std::string> expect = {
        {"runopts_var", "Use CPU"}, {"gpu_choice_var", "1"}, {"gpulayers_var", "-1"}, {"threads_var", "6"},
        {"launchbrowser", "1"}, {"highpriority", "0"}, {"usemmap", "0"}, {"usemlock", "0"}, {"debugmode", "0"},
        {"keepforeground", "0"}, {"terminalonly", "0"}, {"quietmode", "0"}, {"nocertifymode", "0"},
        {"lowvram_var", "0"}, {"mmq_var", "1"}, {"rowsplit_var", "0"}, {"tensor_split_str_vars", ""},
        {"blas_threads_var", ""}, {"blas_size_var", "5"}, {"version_var", "0"}, {"context_var", "5"},
        {"contextshift", "1"}, {"fastforward", "1"}, {"smartcontext", "0"}, {"flashattention", "0"},
        {"quantkv_var", "0"}, {"customrope_var", "0"}, {"customrope_scale", "1.0"}, {"customrope_base", "10000"},
        {"moeexperts_var", "-1"}, {"defaultgenamt_var", "512"}, {"nobostoken_var", "0"}, {"remotetunnel", "0"},
        {"model_var", ""}, {"lora_var", ""}, {"lora_base_var", ""}, {"mmproj_var", ""},
        {"visionmaxres_var", "1024"}, {"draftmodel_var", ""}, {"draftamount_var", "8"},
        {"draftgpusplit_str_vars", ""}, {"draftgpulayers_var", "999"}, {"embeddings_model_var", ""},
        {"preloadstory_var", ""}, {"savedatafile_var", ""}, {"chatcompletionsadapter_var", "AutoGuess"},
        {"nomodel", "0"}, {"port_var", "5001"}, {"host_var", ""}, {"rpc_var", ""}, {"multiuser_var", "1"}, {"parallel_var", "1"},
        {"multiplayer_var", "0"},
        {"websearch_var", "0"}, {"ssl_cert_var", ""}, {"ssl_key_var", ""}, {"password_var", ""},
        {"usehorde_var", "0"}, {"horde_name_var", "ombrel"}, {"horde_gen_var", "400"},
        {"horde_context_var", "4096"}, {"horde_apikey_var", ""}, {"horde_workername_var", ""},
        {"sd_model_var", ""}, {"sd_clamped_var", "0"}, {"sd_threads_var", "6"}, {"sd_quant_var", "0"},
        {"sd_lora_var", ""}, {"sd_loramult_var", "1.0"}, {"sd_t5xxl_var", ""}, {"sd_clipl_var", ""},
        {"sd_clipg_var", ""}, {"sd_clipmerges_var", ""}, {"sd_vae_var", ""}, {"sd_vaeauto_var", "0"}, {"sd_notile_var", "0"},
        {"sd_maxmem_var", "0"},
        {"whisper_model_var", ""}, {"tts_threads_var", "6"}, {"tts_model_var", ""}, {"wavtokenizer_var", ""},
        {"ttsgpu_var", "0"}, {"ttsmaxlen_var", "4096"}, {"admin_var", "0"}, {"admin_password_var", ""},
        {"admin_dir_var", ""}};
    std::map<std::string, std::string> got;
    // emplace reports false for a name already present. Without that check a value listed twice
    // would vanish in the map and the comparison below could still pass.
    for (auto &v : launcher_state("Use CPU", 6)) EXPECT_TRUE(got.emplace(v.name, v.initial).second) << v.name;
    EXPECT_EQ(got, expect);
}

// How a value is shown follows its settings field in the option table: a flag,
// or a number that the option alone sets to 1, is a check box; a whole number
// with a list of values is a slider over them; anything else is an entry.
TEST(LauncherMapping, ControlsAndChoicesComeFromTheOptionTable) {
    std::map<std::string, LauncherValue> state;
    for (auto &v : launcher_state("Use CPU", 6)) state.emplace(v.name, v);
    using L = std::vector<std::string>;
    // For a slider the order of the choices is part of the contract, because the stored text is an
    // index into this list. Inserting an entry in the middle shifts the meaning of every later
    // position.
    struct Row {
        const char *var;
        Control control;
        L choices;
    } rows[] = {
        {"context_var", Control::slider, {"256",   "512",   "1024",  "2048",  "3072",  "4096",  "6144",   "8192",
                                          "10240", "12288", "14336", "16384", "20480", "24576", "28672",  "32768",
                                          "40960", "49152", "57344", "65536", "81920", "98304", "114688", "131072"}},
        {"blas_size_var", Control::slider, {"-1", "32", "64", "128", "256", "512", "1024", "2048"}},
        {"quantkv_var", Control::slider, {"0", "1", "2"}},
        {"gpu_choice_var", Control::combo, {"1", "2", "3", "4", "All"}},
        {"runopts_var", Control::combo, backend_choices},
        {"usemlock", Control::check, {}},
        {"debugmode", Control::check, {}},
        {"multiuser_var", Control::check, {}},
        {"contextshift", Control::check, {}},
        {"admin_var", Control::check, {}},
        {"threads_var", Control::entry, {}},
        {"port_var", Control::entry, {}},
        {"defaultgenamt_var", Control::entry, {}},
        {"gpulayers_var", Control::entry, {}},
        {"sd_clamped_var", Control::entry, {}},
        {"sd_maxmem_var", Control::entry, {}},
        {"sd_loramult_var", Control::entry, {}},
        {"admin_password_var", Control::entry, {}},
        {"rpc_var", Control::entry, {}},
        {"parallel_var", Control::entry, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.var);
        // This has to be an ASSERT: the lookups below use operator[], which would insert a default
        // value for a missing name and compare against that.
        ASSERT_TRUE(state.count(r.var));
        EXPECT_EQ(state[r.var].control, r.control);
        EXPECT_EQ(state[r.var].choices, r.choices);
    }
    // Every check box opens ticked or clear, every slider at one of its choices.
    for (auto &[name, v] : state) {
        SCOPED_TRACE(name);
        if (v.control == Control::check) { EXPECT_TRUE(v.initial == "0" || v.initial == "1") << v.initial; }
        // The opening text is a position, so it has to be below the number of choices; 5 of 24 for
        // context_var. A negative text fails as well, since stoul wraps "-1" round to a huge
        // number.
        if (v.control == Control::slider) { EXPECT_LT(std::stoul(v.initial), v.choices.size()); }
        if (v.control == Control::check || v.control == Control::entry) { EXPECT_TRUE(v.choices.empty()); }
    }
    // The backend choices fall into the families whose GPU controls the window shows.
    const std::map<std::string, std::string> families = {
        {"Use CPU", "cpu"},           {"Use CuBLAS", "cuda"},          {"Use hipBLAS (ROCm)", "cuda"},
        {"Use Vulkan", "vulkan"},     {"Use CLBlast", "clblast"},      {"Use CPU (Old CPU)", "cpu"},
        {"Use Vulkan (Old CPU)", "vulkan"}, {"Use CLBlast (Old CPU)", "clblast"},
        {"Use CLBlast (Older CPU)", "clblast"}, {"Failsafe Mode (Older CPU)", "cpu"}};
    // A backend without a row makes at() throw and so fails the test. The size check after it
    // catches the opposite case, a row whose backend is no longer offered.
    for (auto &c : backend_choices) EXPECT_EQ(backend_family(c), families.at(c)) << c;
    EXPECT_EQ(backend_choices.size(), families.size());
    // An unknown backend gives an empty text and not a null pointer, so callers can compare the
    // result directly.
    EXPECT_STREQ(backend_family("Use Something Else"), "");
}

// What an import sets each value to when its field holds a value, is missing,
// is none, or holds the false value of its type (0, "", false, []). Every value
// starts as "old", so "old" means unchanged.
TEST(LauncherMapping, ImportRuleOfEachValue) {
    struct Row {
        // The two names often differ, and one field may feed two values: hordekey fills
        // horde_apikey_var and also ticks usehorde_var when it is not empty. contextshift and
        // fastforward are the reverse of their fields, so noshift true gives "0" and everything
        // else gives "1".
        const char *var, *field;
        // Many flags are given 2 on purpose, to separate values reduced to "0" or "1" from those
        // copied as text: usemlock becomes "1", but multiplayer becomes "2". Sliders turn a size
        // into its position, so a contextsize of 8192 gives "7". Fractions of sdclamped are cut
        // off, 768.9 to "768", while split lists keep the form of each number, as in "1.0,1".
        json value;
        // Missing and none are separate columns because some values treat them differently:
        // without a threads field the text stays, but a null empties it. For others, such as
        // gpulayers, both give the same reset.
        const char *given, *missing, *none, *falsy;
    } rows[] = {
        {"threads_var", "threads", 7, "7", "old", "", "0"},
        {"usemlock", "usemlock", 2, "1", "0", "0", "0"},
        {"launchbrowser", "launch", 2, "1", "0", "0", "0"},
        {"highpriority", "highpriority", 2, "1", "0", "0", "0"},
        {"usemmap", "usemmap", 2, "1", "0", "0", "0"},
        {"smartcontext", "smartcontext", 2, "1", "0", "0", "0"},
        {"flashattention", "flashattention", 2, "1", "0", "0", "0"},
        {"remotetunnel", "remotetunnel", 2, "1", "0", "0", "0"},
        {"keepforeground", "foreground", 2, "1", "0", "0", "0"},
        {"terminalonly", "cli", 2, "1", "0", "0", "0"},
        {"quietmode", "quiet", 2, "1", "0", "0", "0"},
        {"nocertifymode", "nocertify", 2, "1", "0", "0", "0"},
        {"nomodel", "nomodel", 2, "1", "0", "0", "0"},
        {"debugmode", "debugmode", 1, "1", "old", "", "0"},
        {"contextshift", "noshift", true, "0", "1", "1", "1"},
        {"fastforward", "nofastforward", true, "0", "1", "1", "1"},
        {"quantkv_var", "quantkv", 2, "2", "old", "", "0"},
        {"gpulayers_var", "gpulayers", 9, "9", "0", "0", "0"},
        {"tensor_split_str_vars", "tensor_split", {3, 2.5}, "3,2.5", "old", "old", "old"},
        {"draftgpusplit_str_vars", "draftgpusplit", {1.0, 1}, "1.0,1", "old", "old", "old"},
        {"blas_threads_var", "blasthreads", 4, "4", "", "", ""},
        {"context_var", "contextsize", 8192, "7", "old", "old", "old"},
        {"moeexperts_var", "moeexperts", 3, "3", "old", "old", "old"},
        {"defaultgenamt_var", "defaultgenamt", 300, "300", "old", "old", "old"},
        {"nobostoken_var", "nobostoken", 2, "2", "0", "0", "0"},
        {"blas_size_var", "blasbatchsize", 1024, "6", "old", "old", "old"},
        {"version_var", "forceversion", 401, "401", "0", "0", "0"},
        {"model_var", "model_param", "m.gguf", "m.gguf", "", "", ""},
        {"lora_var", "lora", {"l.bin"}, "l.bin", "", "", ""},
        {"mmproj_var", "mmproj", "p.gguf", "p.gguf", "", "", ""},
        {"visionmaxres_var", "visionmaxres", 512, "512", "old", "old", "old"},
        {"draftmodel_var", "draftmodel", "d.gguf", "d.gguf", "", "", ""},
        {"draftamount_var", "draftamount", 5, "5", "old", "", "0"},
        {"draftgpulayers_var", "draftgpulayers", 5, "5", "old", "", "0"},
        {"ssl_cert_var", "ssl", {"c.pem", "k.pem"}, "c.pem", "", "", ""},
        {"password_var", "password", "pw", "pw", "", "", ""},
        {"preloadstory_var", "preloadstory", "s.json", "s.json", "", "", ""},
        {"savedatafile_var", "savedatafile", "d.jsondb", "d.jsondb", "", "", ""},
        {"chatcompletionsadapter_var", "chatcompletionsadapter", "ChatML", "ChatML", "", "", ""},
        {"port_var", "port_param", 6000, "6000", "5001", "5001", "5001"},
        {"host_var", "host", "h", "h", "", "", ""},
        {"rpc_var", "rpc", "10.0.0.2:50052,10.0.0.3:50052", "10.0.0.2:50052,10.0.0.3:50052", "", "", ""},
        {"multiuser_var", "multiuser", 4, "4", "1", "1", "0"},
        {"multiplayer_var", "multiplayer", 2, "2", "0", "0", "0"},
        {"websearch_var", "websearch", 2, "2", "0", "0", "0"},
        {"horde_name_var", "hordemodelname", "n", "n", "ombrel", "ombrel", "ombrel"}, // an empty text is not set
        {"horde_context_var", "hordemaxctx", 2048, "2048", "4096", "4096", "4096"},
        {"horde_gen_var", "hordegenlen", 300, "300", "400", "400", "400"},
        {"horde_apikey_var", "hordekey", "k", "k", "", "", ""},
        {"horde_workername_var", "hordeworkername", "w", "w", "", "", ""},
        {"usehorde_var", "hordekey", "k", "1", "0", "0", "0"},
        {"sd_model_var", "sdmodel", "s.gguf", "s.gguf", "", "", ""},
        {"sd_clamped_var", "sdclamped", 768.9, "768", "0", "0", "0"},
        {"sd_threads_var", "sdthreads", 3, "3", "6", "6", "6"},
        {"sd_quant_var", "sdquant", 2, "1", "0", "0", "0"},
        {"sd_vae_var", "sdvae", "v", "v", "", "", ""},
        {"sd_t5xxl_var", "sdt5xxl", "t", "t", "", "", ""},
        {"sd_clipl_var", "sdclipl", "l", "l", "", "", ""},
        {"sd_clipg_var", "sdclipg", "g", "g", "", "", ""},
        {"sd_clipmerges_var", "sdclipmerges", "m.txt.gz", "m.txt.gz", "", "", ""},
        {"sd_vaeauto_var", "sdvaeauto", 2, "1", "0", "0", "0"},
        {"sd_notile_var", "sdnotile", 2, "1", "0", "0", "0"},
        {"sd_maxmem_var", "sdmaxmem", 4096, "4096", "0", "0", "0"},
        {"sd_lora_var", "sdlora", "sl", "sl", "", "", ""},
        {"sd_loramult_var", "sdloramult", 0.5, "0.5", "1.0", "1.0", "1.0"},
        {"whisper_model_var", "whispermodel", "w.bin", "w.bin", "", "", ""},
        {"tts_threads_var", "ttsthreads", 3, "3", "6", "6", "6"},
        {"tts_model_var", "ttsmodel", "t.gguf", "t.gguf", "", "", ""},
        {"wavtokenizer_var", "ttswavtokenizer", "w.gguf", "w.gguf", "", "", ""},
        {"ttsgpu_var", "ttsgpu", 2, "2", "0", "0", "0"},
        {"ttsmaxlen_var", "ttsmaxlen", 2048, "2048", "4096", "4096", "4096"},
        {"embeddings_model_var", "embeddingsmodel", "e.gguf", "e.gguf", "", "", ""},
        {"admin_var", "admin", 2, "2", "0", "0", "0"},
        {"parallel_var", "parallel", 4, "4", "1", "1", "1"},
        {"admin_dir_var", "admindir", "cfg", "cfg", "", "", ""},
        {"admin_password_var", "adminpassword", "ap", "ap", "", "", ""},
    };
    // Builds the empty value of the same JSON type as the row's sample, so the import sees a
    // plausible but false value and not one of the wrong type, which would stop it.
    auto falsy = [](const json &v) -> json {
        if (v.is_string()) return "";
        if (v.is_array()) return json::array();
        if (v.is_boolean()) return false;
        // Both branches are wrapped in json so that they keep their own type. With bare numbers
        // the conditional would convert the 0 to a double, and whole-number fields would be tested
        // with 0.0.
        return v.is_number_float() ? json(0.0) : json(0);
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.var) + " from " + r.field);
        // Each call starts from its own MapVars, so the four imports of a row cannot see each
        // other's results.
        auto imported = [&](const json &map) {
            MapVars vars;
            for (auto &[k, v] : vars.v) v = "old";
            import_vars(vars, map, 6);
            return vars.v[r.var];
        };
        EXPECT_EQ(imported({{r.field, r.value}}), r.given);
        EXPECT_EQ(imported(json::object()), r.missing);
        // nullptr becomes a JSON null, meaning that the field is present but has no value. This is
        // different from the empty object used just above.
        EXPECT_EQ(imported({{r.field, nullptr}}), r.none);
        EXPECT_EQ(imported({{r.field, falsy(r.value)}}), r.falsy);
    }
}

// What each value writes into the record for a typed text and for an empty
// field. The record starts with values of its own, so that a field an export
// leaves alone is seen; a label marks a text that stops the export.
TEST(LauncherMapping, ExportRuleOfEachValue) {
    // These starting values differ from what an export would write for an empty text, so a kept
    // field and a cleared one give different results: an empty sd_model_var leaves "old.gguf", but
    // an empty model_var turns model_param into null.
    Settings before;
    settings_update_from_json(before, {{"gpulayers", 7},           {"tensor_split", {1.5}},
                                       {"draftgpusplit", {2.5}},   {"sdmodel", "old.gguf"},
                                       {"sdt5xxl", "old-t5"},      {"sdclipl", "old-l"},
                                       {"sdclipg", "old-g"},       {"sdclipmerges", "old-m"},
                                       {"whispermodel", "old.bin"}, {"embeddingsmodel", "old-e"},
                                       {"adminpassword", "old"},   {"password", "old"},
                                       {"model_param", "old.gguf"}, {"rpc", "old:50052"}});
    struct Row {
        // A check box counts as ticked only for the text "1", so usemlock "2" gives false.
        // Surrounding blanks in a number are ignored, as in " 8 ". Slider texts are positions: for
        // the batch size "0" is -1, "7" is 2048, and "8" lies past the end and is an error.
        const char *var, *text, *field;
        // A nullptr here has two uses. In a row with an error label it only fills the place and is
        // never compared; in a row without one it means that the export has to clear the field, as
        // an empty password does. Negative sizes are raised to 0, and an unreadable sd_loramult
        // falls back to 1.0 without an error.
        json expect;
        const char *error_label = nullptr; // the export stops, naming this label ("" when not checked)
    } rows[] = {
        {"threads_var", "7", "threads", 7},
        {"threads_var", "", "threads", 6},
        {"threads_var", " 8 ", "threads", 8},
        {"usemlock", "1", "usemlock", true},
        {"usemlock", "2", "usemlock", false},
        {"launchbrowser", "1", "launch", true},
        {"launchbrowser", "0", "launch", false},
        {"keepforeground", "1", "foreground", true},
        {"terminalonly", "1", "cli", true},
        {"quietmode", "1", "quiet", true},
        {"nocertifymode", "1", "nocertify", true},
        {"debugmode", "1", "debugmode", 1},
        {"debugmode", "", "debugmode", nullptr, "Debug Mode"},
        {"contextshift", "0", "noshift", true},
        {"contextshift", "", "noshift", false},
        {"fastforward", "0", "nofastforward", true},
        {"quantkv_var", "2", "quantkv", 2},
        {"quantkv_var", "3", "quantkv", nullptr, "Quantize KV Cache:"},
        {"quantkv_var", "", "quantkv", nullptr, "Quantize KV Cache:"},
        {"gpulayers_var", "9", "gpulayers", 9},
        {"gpulayers_var", "", "gpulayers", 7},
        {"tensor_split_str_vars", "", "tensor_split", {1.5}},
        {"draftgpusplit_str_vars", "1 3", "draftgpusplit", {1.0, 3.0}},
        {"draftgpusplit_str_vars", "", "draftgpusplit", {2.5}},
        {"blas_threads_var", "4", "blasthreads", 4},
        {"blas_threads_var", "", "blasthreads", 0},
        {"blas_size_var", "0", "blasbatchsize", -1},
        {"blas_size_var", "7", "blasbatchsize", 2048},
        {"blas_size_var", "8", "blasbatchsize", nullptr, ""},
        {"version_var", "401", "forceversion", 401},
        {"version_var", "", "forceversion", 0},
        {"context_var", "0", "contextsize", 256},
        {"context_var", "23", "contextsize", 131072},
        {"context_var", "24", "contextsize", nullptr, ""},
        {"moeexperts_var", "", "moeexperts", -1},
        {"defaultgenamt_var", "300", "defaultgenamt", 300},
        {"nobostoken_var", "1", "nobostoken", true},
        {"chatcompletionsadapter_var", "", "chatcompletionsadapter", ""},
        {"model_var", "", "model_param", nullptr},
        {"mmproj_var", "", "mmproj", ""},
        {"mmproj_var", "p.gguf", "mmproj", "p.gguf"},
        {"visionmaxres_var", "", "visionmaxres", 1024},
        {"visionmaxres_var", "x", "visionmaxres", nullptr, "Vision MaxRes:"},
        {"draftmodel_var", "d.gguf", "draftmodel", "d.gguf"},
        {"draftamount_var", "", "draftamount", 8},
        {"draftgpulayers_var", "", "draftgpulayers", 999},
        {"preloadstory_var", "", "preloadstory", ""},
        {"savedatafile_var", "s.jsondb", "savedatafile", "s.jsondb"},
        {"password_var", "", "password", nullptr},
        {"port_var", "6000", "port_param", 6000},
        {"host_var", "h", "host", "h"},
        {"rpc_var", "10.0.0.2:50052,10.0.0.3:50052", "rpc", "10.0.0.2:50052,10.0.0.3:50052"},
        {"rpc_var", "", "rpc", nullptr},
        {"multiuser_var", "4", "multiuser", 4},
        {"multiuser_var", "", "multiuser", nullptr, "Multiuser Mode"},
        {"parallel_var", "4", "parallel", 4},
        {"parallel_var", "", "parallel", 1},
        {"parallel_var", "two", "parallel", nullptr, "Parallel Slots:"},
        {"multiplayer_var", "1", "multiplayer", true},
        {"websearch_var", "1", "websearch", true},
        {"sd_model_var", "", "sdmodel", "old.gguf"},
        {"sd_t5xxl_var", "", "sdt5xxl", "old-t5"},
        {"sd_t5xxl_var", "t5", "sdt5xxl", "t5"},
        {"sd_clipl_var", "", "sdclipl", "old-l"},
        {"sd_clipg_var", "", "sdclipg", "old-g"},
        {"sd_clipmerges_var", "", "sdclipmerges", "old-m"},
        {"sd_clipmerges_var", "m.txt", "sdclipmerges", "m.txt"},
        {"whisper_model_var", "", "whispermodel", "old.bin"},
        {"embeddings_model_var", "", "embeddingsmodel", "old-e"},
        {"embeddings_model_var", "e.gguf", "embeddingsmodel", "e.gguf"},
        {"sd_threads_var", "", "sdthreads", 0},
        {"sd_threads_var", "3", "sdthreads", 3},
        {"sd_clamped_var", "-5", "sdclamped", 0},
        {"sd_clamped_var", "768", "sdclamped", 768},
        {"sd_maxmem_var", "-5", "sdmaxmem", 0},
        {"sd_maxmem_var", "6000", "sdmaxmem", 6000},
        {"sd_notile_var", "1", "sdnotile", true},
        {"sd_vae_var", "v.safetensors", "sdvae", "v.safetensors"},
        {"sd_lora_var", "l.safetensors", "sdlora", "l.safetensors"},
        {"sd_loramult_var", "x", "sdloramult", 1.0},
        {"horde_name_var", "n", "hordemodelname", ""},          // "Configure for Horde" is off
        {"ttsgpu_var", "1", "ttsgpu", false},                   // no OuteTTS model files
        {"admin_dir_var", "", "admindir", ""},
        {"admin_password_var", "", "adminpassword", ""},
        {"admin_password_var", "ap", "adminpassword", "ap"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.var) + " = \"" + r.text + "\"");
        MapVars vars;
        vars.v[r.var] = r.text;
        // Every row exports into its own copy of the starting record, so what one row writes
        // cannot hide what the next one keeps.
        Settings rec = before;
        // This tests the pointer and not the text, so an empty label still marks a row that must
        // fail. Finding an empty label in the message then succeeds by definition, and only the
        // exception itself is checked.
        if (r.error_label) {
            try {
                export_vars(vars, rec, 6);
                ADD_FAILURE() << "no error";
            } catch (const LauncherInputError &e) {
                EXPECT_NE(std::string(e.what()).find(r.error_label), std::string::npos) << e.what();
            }
            continue;
        }
        export_vars(vars, rec, 6);
        // The comparison also fixes the type, because a JSON true is not equal to 1: debugmode has
        // to stay a number, while usemlock has to be a boolean.
        EXPECT_EQ(settings_to_json(rec)[r.field], r.expect);
    }
}

// A choice that is not offered, or a value of the wrong type, stops an import
// at its field: the values before it are set, those after it are not.
TEST(LauncherMapping, DefaultSettingsFileLeavesHordeOffAndDebugmodeAsTheCommandLine) {
    // A settings file saved with every default holds "hordekey": "" and the
    // other empty texts: none of them counts as set.
    MapVars vars;
    import_vars(vars, settings_to_json(Settings()), 6);
    // The key is present in the mapping but empty. If its presence alone counted, loading an
    // untouched settings file would switch Horde on.
    EXPECT_EQ(vars.v["usehorde_var"], "0");
    Settings rec = exported(vars);
    EXPECT_EQ(rec.debugmode, Settings().debugmode);
    EXPECT_EQ(rec.hordekey, Settings().hordekey);
    // The import puts "ombrel" into horde_name_var when the name is empty. As Horde is off, the
    // export must not carry that text into the record.
    EXPECT_EQ(rec.hordemodelname, Settings().hordemodelname);
}

// The import walks the fields in an order of its own and not in that of the mapping: in the first
// row useclblast is written first, yet quantkv is handled before it and gpulayers after it. Moving
// a field in that sequence changes which values survive a stop.
TEST(LauncherMapping, ImportStopsKeepWhatCameBefore) {
    struct Row {
        json map;
        // set_before names a value handled ahead of the bad field and not_reached one that comes
        // after it. The bad fields are a CLBlast pair outside the numbered GPU choices, two sizes
        // missing from their sliders, and a text where sdclamped needs a number.
        const char *set_before, *before_text, *not_reached;
    } rows[] = {
        {{{"useclblast", {2, 2}}, {"quantkv", 1}, {"gpulayers", 5}}, "quantkv_var", "1", "gpulayers_var"},
        {{{"contextsize", 5000}, {"blasthreads", 4}, {"moeexperts", 3}}, "blas_threads_var", "4", "moeexperts_var"},
        {{{"blasbatchsize", 5000}, {"nobostoken", true}, {"forceversion", 7}}, "nobostoken_var", "1", "version_var"},
        {{{"sdclamped", "512"}, {"sdmodel", "s.gguf"}, {"sdthreads", 3}}, "sd_model_var", "s.gguf", "sd_threads_var"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.map.dump());
        MapVars vars;
        // No import in these rows writes "old", so finding it afterwards proves that the value was
        // not touched, which an opening text could not do.
        for (auto &[k, v] : vars.v) v = "old";
        import_vars(vars, r.map, 6);
        EXPECT_EQ(vars.v[r.set_before], r.before_text);
        EXPECT_EQ(vars.v[r.not_reached], "old");
        EXPECT_FALSE(vars.in_import);
        EXPECT_TRUE(vars.reactions.empty());
    }
}

TEST(LauncherMapping, RecordRoundTripsThroughTheValues) {
    Settings rec;
    rec.model_param = "/models/m.gguf";
    // The number "1" becomes GPU choice "2" in the window and has to come back as "1". Using nommq
    // also moves mmq_var away from its opening "1".
    rec.usecublas = std::vector<std::string>{"normal", "1", "nommq", "rowsplit"};
    rec.gpulayers = 20;
    // Slider sizes have to be exact entries of their lists to survive: 16384 travels as position
    // 11 and the batch size 1024 as position 6. A size between two entries would stop the import.
    rec.contextsize = 16384;
    rec.blasbatchsize = 1024;
    rec.tensor_split = std::vector<double>{3.0, 2.0};
    rec.ropeconfig = {0.5, 20000.0};
    // lora and ssl each hold two texts that the window shows as separate values, so both halves
    // have to be joined again in the same order.
    rec.lora = std::vector<std::string>{"l.bin", "base.bin"};
    rec.ssl = std::vector<std::string>{"c.pem", "k.pem"};
    rec.password = "pw";
    rec.port_param = 6001;
    rec.rpc = "10.0.0.2:50052,10.0.0.3:50052";
    // A non-empty key is needed for the other Horde fields to be tested at all: it ticks
    // usehorde_var on import, and with that off the export does not write the model name.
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
    // ttsgpu comes back as true here because the two speech model files above are set; with both
    // of them empty the export writes false even when the box is ticked.
    rec.ttsgpu = true;
    rec.multiuser = 4;
    rec.quantkv = 2;
    rec.flashattention = true;
    // This flag is reversed twice, to contextshift "0" on the way in and back to true on the way
    // out.
    rec.noshift = true;
    rec.admin = true;
    rec.admindir = "/cfg";
    MapVars vars;
    import_vars(vars, settings_to_json(rec), 6);
    EXPECT_EQ(vars.v["tensor_split_str_vars"], "3.0,2.0");
    EXPECT_EQ(vars.v["customrope_scale"], "0.5");
    // The export starts from a default record and not from rec, so a field can match only if it
    // really passed through the launcher values.
    Settings back = exported(vars);
    json a = settings_to_json(rec), b = settings_to_json(back);
    // Only fields that were set above are compared. Others may change on the way without harm to
    // this test: a zero sdthreads, for example, is imported as "6". A new field needs both a value
    // above and its name in this list.
    for (const char *k : {"model_param", "usecublas", "gpulayers", "contextsize", "blasbatchsize", "tensor_split",
                          "ropeconfig", "lora", "ssl", "password", "port_param", "rpc", "hordekey", "hordeworkername",
                          "hordemodelname", "hordegenlen", "hordemaxctx", "sdmodel", "sdlora", "sdloramult",
                          "ttsmodel", "ttswavtokenizer", "ttsgpu", "multiuser", "quantkv", "flashattention",
                          "noshift", "admin", "admindir"})
        EXPECT_EQ(a[k], b[k]) << k;
}

} // namespace
