# The launcher window: frame, navigation, the ten tabs with their controls,
# the bottom button row, the reactions between controls, and the resize rule.
# The values behind the controls live in namespace ::st (LauncherState). Before
# this runs the program sets them to their initial texts and publishes how each
# is shown (::gui::kind, ::gui::initial, ::gui::choices, taken from the option
# table) and the backend families; it provides the obx:: commands (GPU tables,
# layer estimate, file actions).

namespace eval gui {
    variable W                 ;# controls by name
    array set W {}
    variable tabs {"Quick Launch" "Hardware" "Tokens" "Loaded Files" "Network" "Horde Worker"
                   "Image Gen" "Audio" "Admin" "Extra"}
    variable tabframe
    array set tabframe {}
    variable navbutton
    array set navbutton {}
    variable curr_tab_idx 0
    variable nextstate 0
    variable benchmark 0
    variable runmode_untouched 1
    variable importing 0
    variable ref_w ""
    variable ref_h ""
    variable prev_w ""
    variable prev_h ""
}

# The family of a backend choice: cpu, cuda, vulkan or clblast ("" for none).
proc gui::family {choice} {
    if {[dict exists $::gui::backend_family $choice]} { return [dict get $::gui::backend_family $choice] }
    return ""
}

# ---------------------------------------------------------------- factories

# The least room between a label's text and a field that follows it in the same cell.
set gui::label_gap 8

# Where a field sharing its cell with a label starts: at padx, or further right
# when the label's text (trailing blanks aside) would come closer than label_gap.
proc gui::clear_of_label {labelpadx text padx} {
    expr {max($padx, $labelpadx + [kit::text_width [string trimright $text]] + $::gui::label_gap)}
}

# Lines fields up in one column, as far right as the rightmost of them stands.
# Each item is a field followed by what moves with it (its "Browse" button).
proc gui::line_up {items} {
    set x 0
    foreach item $items { set x [expr {max($x, [kit::cell_option [lindex $item 0] -padx])}] }
    foreach item $items {
        set shift [expr {$x - [kit::cell_option [lindex $item 0] -padx]}]
        foreach w $item { kit::show $w -padx [expr {[kit::cell_option $w -padx] + $shift}] }
    }
}

# The control a value's kind calls for: a check box, a slider over its choices
# or a labelled entry. Returns what that factory returns.
proc gui::makevalue {parent text var row args} {
    switch -- $::gui::kind($var) {
        check { return [makecheckbox $parent $text $var $row {*}$args] }
        slider { return [makeslider $parent $text $var $row {*}$args] }
        entry { return [makelabelentry $parent $text $var $row {*}$args] }
    }
    error "$var has no control of its own"
}

proc gui::makelabel {parent text row args} {
    set o [dict merge {-column 0 -tooltip "" -columnspan 1 -padx 8} $args]
    set w [kit::label [kit::newpath $parent] $text]
    kit::grid $w -row $row -column [dict get $o -column] -columnspan [dict get $o -columnspan] \
        -padx [dict get $o -padx] -pady 1 -sticky nw
    kit::tooltip $w [dict get $o -tooltip]
    return $w
}

proc gui::makecheckbox {parent text var row args} {
    set o [dict merge {-column 0 -command "" -tooltip ""} $args]
    set w [kit::checkbox [kit::newpath $parent] $text ::st::$var]
    kit::grid $w -row $row -column [dict get $o -column] -padx 8 -pady 1 -sticky nw
    kit::tooltip $w [dict get $o -tooltip]
    if {[dict get $o -command] ne ""} { kit::observe ::st::$var [dict get $o -command] }
    return $w
}

# A slider over the value's choices, which holds the index of one; each choice
# shows as its text, or as what -shown gives for it. Returns the slider, its
# value label and its title label.
proc gui::makeslider {parent label var row args} {
    set o [dict merge {-width 160 -height 10 -shown {} -tooltip ""} $args]
    set shown [dict get $o -shown]
    set options [lmap c $::gui::choices($var) { if {[dict exists $shown $c]} { dict get $shown $c } else { set c } }]
    set width [dict get $o -width]
    set value [kit::label [kit::newpath $parent] [lindex $options [set ::st::$var]]]
    kit::grid $value -row [expr {$row + 1}] -column 0 -columnspan 2 -padx [expr {$width + 12}] -sticky w
    set title [makelabel $parent $label $row -tooltip [dict get $o -tooltip]]
    kit::observe ::st::$var [list gui::_slider_text $value $options $var]
    set s [kit::slider [kit::newpath $parent] ::st::$var 0 [expr {[llength $options] - 1}] $width \
               [dict get $o -height]]
    kit::grid $s -row [expr {$row + 1}] -column 0 -columnspan 2 -padx 8 -sticky w
    return [list $s $value $title]
}

proc gui::_slider_text {label options var} {
    set i [set ::st::$var]
    if {[string is integer -strict $i] && $i >= 0 && $i < [llength $options]} {
        $label configure -text [lindex $options $i]
    }
}

# Returns the entry and its label.
proc gui::makelabelentry {parent text var row args} {
    set o [dict merge {-width 50 -padx 8 -singleline 0 -tooltip "" -labelpadx 8 -show ""} $args]
    set label [makelabel $parent $text $row -padx [dict get $o -labelpadx] -tooltip [dict get $o -tooltip]]
    set e [kit::holder [kit::newpath $parent] [dict get $o -width] entry -textvariable ::st::$var \
        -show [dict get $o -show]]
    set padx [dict get $o -padx]
    if {[dict get $o -singleline]} { set padx [clear_of_label [dict get $o -labelpadx] $text $padx] }
    kit::grid $e -row $row -column [expr {[dict get $o -singleline] ? 0 : 1}] -padx $padx -pady 1 -sticky nw
    return [list $e $label]
}

# Returns the label, the entry and the "Browse" button.
proc gui::makefileentry {parent text searchtext var row args} {
    set o [dict merge {-width 200 -filetypes {} -onchoosefile "" -singlerow 0 -singlecol 1 -dialog_type 0
                       -tooltip ""} $args]
    set width [dict get $o -width]
    set label [makelabel $parent $text $row -columnspan 3 -tooltip [dict get $o -tooltip]]
    set e [kit::holder [kit::newpath $parent] $width entry -textvariable ::st::$var]
    set b [kit::button [kit::newpath $parent] -text "Browse" -width 50 -height 28 \
        -command [list gui::choose_file $var $searchtext [dict get $o -filetypes] \
                      [dict get $o -dialog_type] [dict get $o -onchoosefile]]]
    set singlerow [dict get $o -singlerow]
    set singlecol [dict get $o -singlecol]
    if {$singlerow && $singlecol} {
        # Entry and button move right as far as a wide label needs.
        set x [clear_of_label 8 $text 102]
        kit::grid $e -row $row -column 0 -padx $x -sticky w
        kit::grid $b -row $row -column 0 -padx [expr {$x + $width + 4}] -sticky nw
    } elseif {$singlerow} {
        kit::grid $e -row $row -column 1 -padx 8 -sticky w
        kit::grid $b -row $row -column 1 -padx [expr {$width + 12}] -sticky nw
    } elseif {$singlecol} {
        kit::grid $e -row [expr {$row + 1}] -column 0 -columnspan 3 -padx 8 -sticky nw
        kit::grid $b -row [expr {$row + 1}] -column 0 -columnspan 3 -padx [expr {$width + 12}] -sticky nw
    } else {
        kit::grid $e -row [expr {$row + 1}] -column 0 -padx 8 -sticky nw
        kit::grid $b -row [expr {$row + 1}] -column 1 -padx 8 -sticky nw
    }
    return [list $label $e $b]
}

# The "Browse" action.
proc gui::choose_file {var searchtext filetypes dialog_type onchoose} {
    set opts [list -title $searchtext]
    set cur [set ::st::$var]
    if {$cur ne "" && [file isdirectory [file dirname $cur]]} { lappend opts -initialdir [file dirname $cur] }
    if {$dialog_type == 2} {
        set r [tk_chooseDirectory {*}$opts -mustexist 1]
    } else {
        if {[llength $filetypes]} { lappend opts -filetypes $filetypes }
        if {$dialog_type == 1} {
            set r [string trim [tk_getSaveFile {*}$opts]]
            if {$r ne "" && [string first ".jsondb" [string tolower $r]] < 0} { append r ".jsondb" }
        } else {
            set r [tk_getOpenFile {*}$opts]
        }
    }
    if {$r ne ""} {
        set ::st::$var $r
        if {$onchoose ne ""} { uplevel #0 [list {*}$onchoose $r] }
    }
}

# ---------------------------------------------------------------- window

proc gui::build {} {
    variable W
    variable tabs
    variable tabframe
    kit::set_appearance dark
    wm title . "Ombrel v$::gui::version"
    wm geometry . 580x560
    if {$::gui::macos} {
        wm resizable . 0 0
    } else {
        wm resizable . 1 1
        bind . <Configure> {gui::on_resize %W %w %h}
    }
    wm protocol . WM_DELETE_WINDOW {set ::gui::nextstate 0; destroy .}
    kit::make_tooltip

    set main [kit::frame .main 580 510 Root.TFrame]
    ::grid $main -row 0 -column 0 -sticky nsew
    set nav [kit::frame .main.nav 100 510 Nav.TFrame]
    kit::grid $nav -row 0 -column 0 -padx 2 -pady 2
    set content [kit::frame .main.content 480 510]
    kit::grid $content -row 0 -column 1 -padx 2 -pady 2 -sticky nsew
    ::grid propagate $main 1

    set i 0
    foreach name $tabs {
        set f [kit::frame $content.tab$i 480 510]
        ttk::label $f.title -text $name -style Title.TLabel
        kit::grid $f.title -row 0 -column 0 -columnspan 2 -padx 12 -pady 5 -sticky nw
        set ::gui::tabframe($name) $f
        set b [kit::button .main.nav.b$i -text $name -width 100 -height 30 -radius 0 -fill transparent \
                   -hover #868a94 -bg nav -textcolor text -command [list gui::tabbuttonaction $name]]
        ::grid $b -row $i -column 0 -sticky ew
        set ::gui::navbutton($name) $b
        incr i
    }
    tabbuttonaction [lindex $tabs 0]

    # Observers attached before the tabs, then the tabs in order.
    kit::observe ::st::gpu_choice_var gui::changed_gpu_choice_var
    kit::observe ::st::gpulayers_var gui::changed_gpulayers_estimate
    tab_quick $tabframe(Quick\ Launch)
    tab_hardware $tabframe(Hardware)
    tab_tokens $tabframe(Tokens)
    tab_files $tabframe(Loaded\ Files)
    tab_network $tabframe(Network)
    tab_horde $tabframe(Horde\ Worker)
    tab_image $tabframe(Image\ Gen)
    tab_audio $tabframe(Audio)
    tab_admin $tabframe(Admin)
    tab_extra $tabframe(Extra)

    # The bottom button row.
    foreach {key text fill hover width col sticky padx command} {
        launch "Launch" #2f8d3c #2faa3c 80 1 se 25 gui::guilaunch
        update "Update" #9900cc #aa11dd 90 0 sw 5 gui::display_updates
        save "Save" #084a66 #085a88 60 1 sw 5 gui::save_config_gui
        load "Load" #084a66 #085a88 60 1 sw 70 gui::load_config_gui
        help "Help (Find Models)" #992222 #bb3333 100 1 sw 135 gui::display_help
    } {
        set b [kit::button .main.$key -text $text -fill $fill -hover $hover -width $width -height 35 \
                   -bg bg -command $command]
        kit::grid $b -row 1 -column $col -padx $padx -pady 5 -sticky $sticky
        set W(button_$key) $b
    }
}

proc gui::tabbuttonaction {name} {
    variable tabs
    set i 0
    foreach t $tabs {
        if {$t eq $name} {
            ::grid $::gui::tabframe($t) -in .main.content -row 0 -column 0
            kit::button_configure $::gui::navbutton($t) -fill #6f727b
            set ::gui::curr_tab_idx $i
        } else {
            ::grid forget $::gui::tabframe($t)
            kit::button_configure $::gui::navbutton($t) -fill transparent
        }
        incr i
    }
}

# ---------------------------------------------------------------- tabs

set gui::tip_presets "Select a backend to use.\nCuBLAS runs on Nvidia GPUs, and is much faster.\nVulkan and CLBlast works on all GPUs but is somewhat slower.\nOtherwise, runs on CPU only.\nNoAVX2 and Failsafe modes support older PCs."
set gui::tip_layers "How many layers to offload onto the GPU.\nVRAM intensive, usage increases with model and context size.\nRequires some trial and error to find the best fit value.\n\nCommon values for total layers, accuracy not guaranteed.\n\nLlama/Mistral 7b/8b: 33\nSolar 10.7b/11b: 49\nLlama 13b: 41\nLlama 20b(stack): 63\nLlama/Yi 34b: 61\nMixtral 8x7b: 33\nLlama 70b: 81"
set gui::tip_context "What is the maximum context size to support. Model specific. You cannot exceed it.\nLarger contexts require more memory, and not all models support it."
set gui::tip_browser "Launches your default browser after model loading is complete"
set gui::tip_mmap "Use mmap to load models if enabled, model will not be unloadable"
set gui::tip_ctxshift "Uses Context Shifting to reduce reprocessing.\nRecommended. Check the wiki for more info."
set gui::tip_tunnel "Creates a trycloudflare tunnel.\nAllows you to access ombrel from other devices over an internet URL."
set gui::tip_quiet "Prevents all generation related terminal output from being displayed."
set gui::tip_flash "Enable flash attention for GGUF models."
set gui::tip_model "Select a GGUF or GGML model file on disk to be loaded."

# The backend block that opens Quick Launch and Hardware; p is "quick_" or "".
proc gui::backend_block {f p width} {
    variable W
    makelabel $f "Presets:" 1 -tooltip $::gui::tip_presets
    set box [kit::holder [kit::newpath $f] $width combo -textvariable ::st::runopts_var -values $::gui::runopts]
    kit::grid $box -row 1 -column 1 -padx 8 -sticky nw
    setup_backend_tooltip $f
    set W(${p}gpu_selector_label) [makelabel $f "GPU ID:" 3 -tooltip "Which GPU ID to load the model with.\nNormally your main GPU is #1, but it can vary for multi GPU setups."]
    # CLBlast takes one device: its box offers every GPU ID but "All".
    set ids $::gui::choices(gpu_choice_var)
    set W(${p}gpu_selector_box) [kit::holder [kit::newpath $f] 60 combo -textvariable ::st::gpu_choice_var \
        -values [lsearch -all -inline -not -exact $ids All]]
    set W(CUDA_${p}gpu_selector_box) [kit::holder [kit::newpath $f] 60 combo -textvariable ::st::gpu_choice_var \
        -values $ids]
    foreach b [list $W(${p}gpu_selector_box) $W(CUDA_${p}gpu_selector_box)] {
        kit::grid $b -row 3 -column 1 -padx 8 -pady 1 -sticky nw
        kit::hide $b
    }
    set W(${p}gpuname_label) [kit::label [kit::newpath $f] "" -style Info.TLabel]
    kit::grid $W(${p}gpuname_label) -row 3 -column 1 -padx 75 -sticky w
    lassign [makevalue $f "GPU Layers:" gpulayers_var 6 -width 50 -tooltip $::gui::tip_layers] \
        W(${p}gpu_layers_entry) W(${p}gpu_layers_label)
    set W(${p}layercounter_label) [kit::label [kit::newpath $f] "" -style Info.TLabel]
    kit::grid $W(${p}layercounter_label) -row 6 -column 1 -padx 75 -sticky w
}

proc gui::setup_backend_tooltip {f} {
    set n [llength $::gui::runopts]
    set w [kit::label [kit::newpath $f] "$n/9" -style Ok.TLabel]
    kit::grid $w -row 1 -column 1 -padx 205 -pady 0 -sticky nw
    set tip "Number of backends you have built and available."
    if {$n < 8} {
        append tip "\n\nMissing Backends: \n\n"
        set missing {}
        foreach c $::gui::choices(runopts_var) {
            if {$c ni $::gui::runopts} { lappend missing [regsub {^Use } $c ""] }
        }
        append tip [join $missing "\n"]
    }
    kit::tooltip $w $tip
    set ::gui::W(backend_count_label) $w
}

proc gui::tab_quick {f} {
    variable W
    backend_block $f quick_ 190
    set W(quick_mmq_box) [makevalue $f "Use QuantMatMul (mmq)" mmq_var 4 -column 1 \
        -tooltip "Enable MMQ mode instead of CuBLAS for prompt processing. Read the wiki. Speed may vary."]
    set i 0
    foreach {text var tip} [list "Launch Browser" launchbrowser $::gui::tip_browser \
                                "Use MMAP" usemmap $::gui::tip_mmap \
                                "Use ContextShift" contextshift $::gui::tip_ctxshift \
                                "Remote Tunnel" remotetunnel $::gui::tip_tunnel \
                                "Quiet Mode" quietmode $::gui::tip_quiet] {
        makevalue $f $text $var [expr {20 + $i / 2}] -column [expr {$i % 2}] -tooltip $tip
        incr i
    }
    set W(quick_use_flashattn) [makevalue $f "Use FlashAttention" flashattention 22 -column 1 \
        -tooltip $::gui::tip_flash]
    set W(quick_context_slider) [makevalue $f "Context Size:" context_var 30 -width 280 -tooltip $::gui::tip_context]
    makefileentry $f "GGUF Text Model:" "Select GGUF or GGML Model File" model_var 40 -width 280 \
        -onchoosefile gui::on_picked_model_file -tooltip $::gui::tip_model
    kit::observe ::st::model_var gui::gui_changed_modelfile
}

proc gui::tab_hardware {f} {
    variable W
    backend_block $f "" 180
    lassign [makevalue $f "Tensor Split:" tensor_split_str_vars 8 -width 80 -tooltip "When using multiple GPUs this option controls how large tensors should be split across all GPUs.\nUses a comma-separated list of non-negative values that assigns the proportion of data that each GPU should get in order.\nFor example, \"3,2\" will assign 60% of the data to GPU 0 and 40% to GPU 1."] \
        W(tensor_split_entry) W(tensor_split_label)
    set W(lowvram_box) [makevalue $f "Low VRAM (No KV offload)" lowvram_var 4 -column 0 \
        -tooltip "Avoid offloading KV Cache or scratch buffers to VRAM.\nAllows more layers to fit, but may result in a speed loss."]
    set W(mmq_box) [makevalue $f "Use QuantMatMul (mmq)" mmq_var 4 -column 1 \
        -tooltip "Enable MMQ mode to use finetuned kernels instead of default CuBLAS/HipBLAS for prompt processing.\nRead the wiki. Speed may vary."]
    set W(splitmode_box) [makevalue $f "Row-Split" rowsplit_var 5 -column 0 \
        -tooltip "Split rows across GPUs instead of splitting layers and KV across GPUs.\nUses the main GPU for small tensors and intermediate results. Speed may vary."]
    makevalue $f "Threads:" threads_var 11 \
        -tooltip "How many threads to use.\nRecommended value is your CPU core count, defaults are usually OK."
    set i 0
    foreach {text var tip} [list "Launch Browser" launchbrowser $::gui::tip_browser \
            "High Priority" highpriority "Increases the ombrel process priority.\nMay cause lag or slowdown instead. Not recommended." \
            "Use MMAP" usemmap $::gui::tip_mmap \
            "Use mlock" usemlock "Enables mlock, preventing the RAM used to load the model from being paged out." \
            "Debug Mode" debugmode "Enables debug mode, with extra info printed to the terminal." \
            "Keep Foreground" keepforeground "Bring Ombrel to the foreground every time there is a new generation." \
            "CLI Terminal Only" terminalonly "Does not launch Ombrel HTTP server. Instead, enables Ombrel from the command line, accepting interactive console input and displaying responses to the terminal."] {
        makevalue $f $text $var [expr {30 + $i / 2}] -column [expr {$i % 2}] -tooltip $tip
        incr i
    }
    makevalue $f "BLAS threads:" blas_threads_var 14 \
        -tooltip "How many threads to use during BLAS processing.\nIf left blank, uses same value as regular thread count."
    set W(blas_slider) [makevalue $f "BLAS Batch Size:" blas_size_var 16 -width 200 -shown {-1 "Don't Batch BLAS"} \
        -tooltip "How many tokens to process at once per batch.\nLarger values use more memory."]
    kit::observe ::st::blas_size_var gui::changed_gpulayers_estimate
    makevalue $f "Force Version:" version_var 100 \
        -tooltip "If the autodetected version is wrong, you can change it here.\nLeave as 0 for default."
    set W(benchmark_button) [kit::button [kit::newpath $f] -text "Run Benchmark" -width 100 -command gui::guibench]
    kit::grid $W(benchmark_button) -row 110 -column 0 -padx 0 -pady 2 -sticky se
    kit::observe ::st::runopts_var gui::changerunmode
    changerunmode
    set ::gui::runmode_untouched 1
}

proc gui::tab_tokens {f} {
    variable W
    set W(smartcontextbox) [makevalue $f "Use SmartContext" smartcontext 1 \
        -tooltip "Uses SmartContext. Now considered outdated and not recommended.\nCheck the wiki for more info."]
    makevalue $f "Use ContextShift" contextshift 2 -command gui::togglectxshift -tooltip $::gui::tip_ctxshift
    makevalue $f "Use FastForwarding" fastforward 3 -command gui::togglefastforward \
        -tooltip "Use fast forwarding to recycle previous context (always reprocess if disabled).\nRecommended."
    set W(tokens_context_slider) [makevalue $f "Context Size:" context_var 18 -width 280 -tooltip $::gui::tip_context]
    kit::observe ::st::context_var gui::changed_gpulayers_estimate
    makevalue $f "Default Gen Amt:" defaultgenamt_var 20 -padx 120 -singleline 1 \
        -tooltip "How many tokens to generate by default, if not specified. Must be smaller than context size. Usually, your frontend GUI will override this."
    lassign [makevalue $f "RoPE Scale:" customrope_scale 23 -padx 100 -singleline 1 \
        -tooltip "For Linear RoPE scaling. RoPE frequency scale."] W(customrope_scale_entry) W(customrope_scale_label)
    lassign [makevalue $f "RoPE Base:" customrope_base 24 -padx 100 -singleline 1 \
        -tooltip "For NTK Aware Scaling. RoPE frequency base."] W(customrope_base_entry) W(customrope_base_label)
    makevalue $f "Custom RoPE Config" customrope_var 22 -command gui::togglerope \
        -tooltip "Override the default RoPE configuration with custom RoPE scaling."
    makevalue $f "Use FlashAttention" flashattention 28 -command gui::toggleflashattn -tooltip $::gui::tip_flash
    set W(noqkvlabel) [makelabel $f "QuantKV works best with flash attention enabled" 33 \
        -tooltip "WARNING: NOT RECOMMENDED.\nOnly K cache can be quantized, and performance can suffer.\nIn some cases, it might even use more VRAM when doing a full offload."]
    $W(noqkvlabel) configure -style Warn.TLabel
    lassign [makevalue $f "Quantize KV Cache:" quantkv_var 30 -shown {0 "F16 (Off)" 1 "8-Bit" 2 "4-Bit"} \
        -tooltip "Enable quantization of KV cache.\nRequires FlashAttention for full effect, otherwise only K cache is quantized."] \
        W(qkvslider) W(qkvlabel)
    kit::observe ::st::quantkv_var gui::toggleflashattn
    makevalue $f "No BOS Token" nobostoken_var 43 \
        -tooltip "Prevents BOS token from being added at the start of any prompt. Usually NOT recommended for most models."
    makevalue $f "MoE Experts:" moeexperts_var 45 -padx 100 -singleline 1 -tooltip "Override number of MoE experts."
    togglerope
    toggleflashattn
    togglectxshift
}

proc gui::tab_files {f} {
    # The one-row fields (entry and "Browse" button, or an entry) stand in one column.
    set column {}
    lappend column [lrange [makefileentry $f "Text Model:" "Select GGUF or GGML Model File" model_var 1 \
        -width 280 -singlerow 1 -onchoosefile gui::on_picked_model_file -tooltip $::gui::tip_model] 1 2]
    lappend column [lrange [makefileentry $f "Text Lora:" "Select Lora File" lora_var 3 -width 280 -singlerow 1 \
        -tooltip "Select an optional GGML Text LoRA adapter to use.\nLeave blank to skip."] 1 2]
    lappend column [lrange [makefileentry $f "Lora Base:" "Select Lora Base File" lora_base_var 5 \
        -width 280 -singlerow 1 -tooltip "Select an optional F16 GGML Text LoRA base file to use.\nLeave blank to skip."] 1 2]
    lappend column [lrange [makefileentry $f "Vision mmproj:" "Select Vision mmproj File" mmproj_var 7 \
        -width 280 -singlerow 1 -tooltip "Select a mmproj file to use for vision models like LLaVA.\nLeave blank to skip."] 1 2]
    lappend column [lrange [makevalue $f "Vision MaxRes:" visionmaxres_var 9 -padx 100 -singleline 1 \
        -tooltip "Clamp MMProj vision maximum allowed resolution. Allowed values are between 512 to 2048 px (default $::gui::initial(visionmaxres_var))."] 0 0]
    lappend column [lrange [makefileentry $f "Draft Model:" "Select Speculative Text Model File" draftmodel_var 11 \
        -width 280 -singlerow 1 -tooltip "Select a draft text model file to use for speculative decoding.\nLeave blank to skip."] 1 2]
    makevalue $f "Draft Amount: " draftamount_var 13 -labelpadx 8 -padx 100 -singleline 1 \
        -tooltip "How many tokens to draft per chunk before verifying results"
    makevalue $f "Splits: " draftgpusplit_str_vars 13 -labelpadx 160 -padx 210 -singleline 1 \
        -tooltip "Distribution of draft model layers. Leave blank to follow main model's gpu split. Only works if multi-gpu (All) selected in main model."
    makevalue $f "Layers: " draftgpulayers_var 13 -labelpadx 270 -padx 320 -singleline 1 \
        -tooltip "How many layers to GPU offload for the draft model"
    lappend column [lrange [makefileentry $f "Embeds Model:" "Select Embeddings Model File" embeddings_model_var 15 \
        -width 280 -singlerow 1 -filetypes {{*.gguf *.gguf}} \
        -tooltip "Select an embeddings GGUF model that can be used to generate embedding vectors."] 1 2]
    lappend column [lrange [makefileentry $f "Preload Story:" "Select Preloaded Story File" preloadstory_var 17 \
        -width 280 -singlerow 1 -tooltip "Select an optional QuessaAI JSON savefile \nto be served on launch to any client."] 1 2]
    lappend column [lrange [makefileentry $f "SaveData File:" "Select or Create New SaveData Database File" \
        savedatafile_var 19 -width 280 -singlerow 1 -filetypes {{{Ombrel SaveDB} *.jsondb}} -dialog_type 1 \
        -tooltip "Selecting a file will allow data to be loaded and saved persistently to this Ombrel server remotely. File is created if it does not exist."] 1 2]
    makefileentry $f "ChatCompletions Adapter:" "Select ChatCompletions Adapter File" chatcompletionsadapter_var 24 \
        -width 250 -filetypes {{{JSON Adapter} *.json}} \
        -tooltip "Select an optional ChatCompletions Adapter JSON file to force custom instruct tags."
    set b [kit::button [kit::newpath $f] -text "Pick Premade" -width 64 -command gui::pickpremadetemplate]
    kit::grid $b -row 25 -column 0 -padx 322 -sticky nw
    line_up $column
    kit::observe ::st::mmproj_var gui::gui_changed_modelfile
    kit::observe ::st::draftmodel_var gui::gui_changed_modelfile
    makevalue $f "Allow Launch Without Models" nomodel 27 -tooltip "Allows running the WebUI with no model loaded."
}

proc gui::tab_network {f} {
    makevalue $f "Port: " port_var 1 -width 150 \
        -tooltip "Select the port to host the Ombrel webserver.\n(Defaults to $::gui::initial(port_var))"
    makevalue $f "Host: " host_var 2 -width 150 \
        -tooltip "Select a specific host interface to bind to.\n(Defaults to all)"
    makevalue $f "Multiuser Mode" multiuser_var 3 -column 0 \
        -tooltip "Allows requests by multiple different clients to be queued and handled in sequence."
    makevalue $f "Remote Tunnel" remotetunnel 3 -column 1 -tooltip $::gui::tip_tunnel
    makevalue $f "Quiet Mode" quietmode 4 -column 0 -tooltip $::gui::tip_quiet
    makevalue $f "NoCertify Mode (Insecure)" nocertifymode 4 -column 1 \
        -tooltip "Allows insecure SSL connections. Use this if you have cert errors and need to bypass certificate restrictions."
    makevalue $f "Shared Multiplayer" multiplayer_var 5 -column 0 \
        -tooltip "Hosts a shared multiplayer session that others can join."
    makevalue $f "Enable WebSearch" websearch_var 5 -column 1 \
        -tooltip "Enable the local search engine proxy so Web Searches can be done."
    makefileentry $f "SSL Cert:" "Select SSL cert.pem file" ssl_cert_var 7 -width 200 -singlerow 1 -singlecol 0 \
        -filetypes {{{Unencrypted Certificate PEM} *.pem}} \
        -tooltip "Select your unencrypted .pem SSL certificate file for https.\nCan be generated with OpenSSL."
    makefileentry $f "SSL Key:" "Select SSL key.pem file" ssl_key_var 9 -width 200 -singlerow 1 -singlecol 0 \
        -filetypes {{{Unencrypted Key PEM} *.pem}} \
        -tooltip "Select your unencrypted .pem SSL key file for https.\nCan be generated with OpenSSL."
    makevalue $f "Password: " password_var 10 -width 200 -show * \
        -tooltip "Enter a password required to use this instance.\nThis key will be required for all text endpoints.\nImage endpoints are not secured."
    makevalue $f "RPC Workers: " rpc_var 11 -width 200 \
        -tooltip "Also place model layers on other machines running obx-rpc-worker, as a comma-separated list\nof host:port (e.g. 192.168.1.20:50052,192.168.1.21:50052). Their devices count like local GPUs\nfor GPU Layers and Tensor Split. No authentication: use it only on a trusted network."
    makevalue $f "Parallel Slots: " parallel_var 12 -width 150 \
        -tooltip "How many text requests may generate at once (1 to 64), their tokens decoded together.\nEach slot has the full context size. Image, speech and other jobs wait for the running slots.\n(Defaults to $::gui::initial(parallel_var))"
}

proc gui::tab_horde {f} {
    variable W
    set l [makelabel $f "Horde:" 18 -tooltip "Settings for embedded AI Horde worker"]
    kit::show $l -pady 10
    lassign [makevalue $f "Horde Model Name:" horde_name_var 20 -width 180 \
        -tooltip "The model name to be displayed on the AI Horde."] W(horde_name_entry) W(horde_name_label)
    lassign [makevalue $f "Gen. Length:" horde_gen_var 21 \
        -tooltip "The maximum amount to generate per request \nthat this worker will accept jobs for."] \
        W(horde_gen_entry) W(horde_gen_label)
    lassign [makevalue $f "Max Context:" horde_context_var 22 \
        -tooltip "The maximum context length \nthat this worker will accept jobs for."] \
        W(horde_context_entry) W(horde_context_label)
    lassign [makevalue $f "API Key (If Embedded Worker):" horde_apikey_var 23 -width 180 -show * \
        -tooltip "Your AI Horde API Key that you have registered."] W(horde_apikey_entry) W(horde_apikey_label)
    lassign [makevalue $f "Horde Worker Name:" horde_workername_var 24 -width 180 \
        -tooltip "Your worker's name to be displayed."] W(horde_workername_entry) W(horde_workername_label)
    makevalue $f "Configure for Horde" usehorde_var 19 -command gui::togglehorde \
        -tooltip "Enable the embedded AI Horde worker."
    togglehorde
}

proc gui::tab_image {f} {
    variable W
    set types {{{*.safetensors *.gguf} {*.safetensors *.gguf}}}
    makefileentry $f "Stable Diffusion Model (safetensors/gguf):" "Select Stable Diffusion Model File" sd_model_var 1 \
        -width 280 -filetypes $types \
        -tooltip "Select a .safetensors or .gguf Stable Diffusion model file on disk to be loaded."
    makevalue $f "Clamped Mode (Limit Resolution):" sd_clamped_var 4 -padx 290 -singleline 1 \
        -tooltip "Limit generation steps and resolution settings for shared use.\nSet to 0 to disable, otherwise value is the size limit (min 512px)."
    makevalue $f "Image Threads:" sd_threads_var 6 -padx 290 -singleline 1 \
        -tooltip "How many threads to use during image generation.\nIf left blank, uses same value as threads."
    kit::observe ::st::sd_model_var gui::gui_changed_modelfile
    lassign [makefileentry $f "Image LoRA (Must be non-quant):" "Select SD lora file" sd_lora_var 10 -width 280 \
        -filetypes $types -tooltip "Select a .safetensors or .gguf SD LoRA model file to be loaded."] \
        W(sdloritem1) W(sdloritem2) W(sdloritem3)
    lassign [makevalue $f "Image LoRA Multiplier:" sd_loramult_var 12 -padx 290 -singleline 1 \
        -tooltip "What mutiplier value to apply the SD LoRA with."] W(sdloritem4) W(sdloritem5)
    makevalue $f "Compress Weights (Saves Memory)" sd_quant_var 8 -command gui::togglesdquant \
        -tooltip "Quantizes the SD model weights to save memory. May degrade quality."
    kit::observe ::st::sd_quant_var gui::changed_gpulayers_estimate
    makefileentry $f "T5-XXL File:" "Select Optional T5-XXL model file (SD3 or flux)" sd_t5xxl_var 14 -width 280 \
        -singlerow 1 -filetypes $types -tooltip "Select a .safetensors t5xxl file to be loaded."
    makefileentry $f "Clip-L File:" "Select Optional Clip-L model file (SD3 or flux)" sd_clipl_var 16 -width 280 \
        -singlerow 1 -filetypes $types -tooltip "Select a .safetensors Clip-L file to be loaded."
    makefileentry $f "Clip-G File:" "Select Optional Clip-G model file (SD3)" sd_clipg_var 18 -width 280 \
        -singlerow 1 -filetypes $types -tooltip "Select a .safetensors Clip-G file to be loaded."
    makefileentry $f "CLIP Merges:" "Select Optional CLIP merges table (bpe_simple_vocab_16e6.txt)" sd_clipmerges_var 19 \
        -width 280 -singlerow 1 -filetypes {{{CLIP merges table} {*.txt *.gz}}} \
        -tooltip "Select a CLIP merges table (plain or .gz) for SD models that carry none.\nLeave blank to use the one beside the program, fetched once when missing."
    lassign [makefileentry $f "Image VAE:" "Select Optional SD VAE file" sd_vae_var 20 -width 280 -singlerow 1 \
        -filetypes $types -tooltip "Select a .safetensors or .gguf SD VAE file to be loaded."] \
        W(sdvaeitem1) W(sdvaeitem2) W(sdvaeitem3)
    makevalue $f "Use TAE SD (AutoFix Broken VAE)" sd_vaeauto_var 22 -command gui::toggletaesd \
        -tooltip "Replace VAE with TAESD. May fix bad VAE."
    makevalue $f "No VAE Tiling" sd_notile_var 24 -tooltip "Disables VAE tiling, may not work for large images."
    makevalue $f "Max Image Memory (MB):" sd_maxmem_var 26 -padx 290 -singleline 1 \
        -tooltip "The most working memory one image request may take; larger requests are refused.\nSet to 0 to allow 90% of the memory available when the request comes."
}

proc gui::tab_audio {f} {
    makefileentry $f "Whisper Model (Speech-To-Text):" "Select Whisper .bin Model File" whisper_model_var 1 \
        -width 280 -filetypes {{*.bin *.bin}} \
        -tooltip "Select a Whisper .bin model file on disk to be loaded for Voice Recognition."
    kit::observe ::st::whisper_model_var gui::gui_changed_modelfile
    makevalue $f "OuteTTS Threads:" tts_threads_var 3 -padx 290 -singleline 1 \
        -tooltip "How many threads to use during TTS generation.\nIf left blank, uses same value as threads."
    makefileentry $f "OuteTTS Model (Text-To-Speech):" "Select OuteTTS GGUF Model File" tts_model_var 5 \
        -width 280 -filetypes {{*.gguf *.gguf}} \
        -tooltip "Select a OuteTTS GGUF model file on disk to be loaded for Narration."
    kit::observe ::st::tts_model_var gui::gui_changed_modelfile
    makefileentry $f "WavTokenizer Model (Text-To-Speech):" "Select WavTokenizer GGUF Model File" wavtokenizer_var 7 \
        -width 280 -filetypes {{*.gguf *.gguf}} \
        -tooltip "Select a WavTokenizer GGUF model file on disk to be loaded for Narration."
    kit::observe ::st::wavtokenizer_var gui::gui_changed_modelfile
    makevalue $f "TTS Use GPU" ttsgpu_var 9 -column 0 -tooltip "Uses the GPU for TTS."
    makevalue $f "OuteTTS Max Tokens:" ttsmaxlen_var 11 -padx 290 -singleline 1 \
        -tooltip "Max allowed audiotokens to generate per TTS request."
    kit::observe ::st::ttsgpu_var gui::gui_changed_modelfile
}

proc gui::tab_admin {f} {
    makevalue $f "Enable Model Administration" admin_var 1 -column 0 \
        -tooltip "Enable a admin server, allowing you to remotely relaunch and swap models and configs."
    makevalue $f "Admin Password:" admin_password_var 3 -width 150 -padx 120 -singleline 1 -show * \
        -tooltip "Require a password to access admin functions. You are strongly advised to use one for publically accessible instances!"
    makefileentry $f "Config Directory:" "Select directory containing .obxs files to relaunch from" admin_dir_var 5 \
        -width 280 -dialog_type 2 \
        -tooltip "Specify a directory to look for .obxs configs in, which can be used to swap models."
}

proc gui::tab_extra {f} {
    makelabel $f "Unpack Ombrel to a local directory to modify its files." 1
    makelabel $f "The unpacked folder can also be started directly\nwith its ombrel program, for a faster start-up." 2
    set b [kit::button [kit::newpath $f] -text "Unpack Ombrel To Folder" -width 200 -command gui::unpack]
    kit::grid $b -row 3 -column 0 -padx 8 -pady 2 -sticky w
    makelabel $f "Export as launcher .obxt template (Expert Only)" 4 \
        -tooltip "Creates a Ombrel launch template for others to use.\nEmbeds JSON files directly into exported file when saving.\nWhen loaded, forces the backend to be automatically determined.\nWarning! Not recommended for beginners!"
    set b [kit::button [kit::newpath $f] -text "Generate LaunchTemplate" -width 200 -command gui::obx_export_template]
    kit::grid $b -row 5 -column 0 -padx 8 -pady 2 -sticky w
    makelabel $f "Analyze GGUF Metadata" 6 \
        -tooltip "Reads the metadata, weight types and tensor names in any GGUF file."
    set b [kit::button [kit::newpath $f] -text "Analyze GGUF" -width 200 -command gui::analyze_gguf]
    kit::grid $b -row 7 -column 0 -padx 8 -pady 2 -sticky w
}

# ---------------------------------------------------------------- reactions

proc gui::both {name} { return [list $::gui::W(quick_$name) $::gui::W($name)] }

proc gui::changerunmode {} {
    variable W
    set ::gui::runmode_untouched 0
    set family [family $::st::runopts_var]
    set gpu [expr {$family in {cuda vulkan clblast}}]
    set cl [expr {$family eq "clblast"}]
    set cuda [expr {$family eq "cuda"}]
    set vk [expr {$family eq "vulkan"}]
    set clboxes [list $W(quick_gpu_selector_box) $W(gpu_selector_box)]
    set cuboxes [list $W(CUDA_quick_gpu_selector_box) $W(CUDA_gpu_selector_box)]
    if {$gpu} {
        foreach w [both gpuname_label] { kit::show $w -row 3 -column 1 -padx 75 -sticky w }
        foreach w [both gpu_selector_label] { kit::show $w -row 3 -column 0 }
        if {$cl} {
            foreach w $clboxes { kit::show $w -row 3 -column 1 -padx 8 -pady 1 -sticky nw }
            foreach w $cuboxes { kit::hide $w }
            if {$::st::gpu_choice_var eq "All"} { set ::st::gpu_choice_var 1 }
        } else {
            foreach w $clboxes { kit::hide $w }
            foreach w $cuboxes { kit::show $w -row 3 -column 1 -padx 8 -pady 1 -sticky nw }
        }
    } else {
        foreach w [concat [both gpuname_label] [both gpu_selector_label] $clboxes $cuboxes] { kit::hide $w }
    }
    if {$cuda} {
        kit::show $W(lowvram_box) -row 4 -column 0
        foreach w [both mmq_box] { kit::show $w -row 4 -column 1 }
        kit::show $W(splitmode_box) -row 5 -column 1
        kit::show $W(tensor_split_label) -row 8 -column 0
        kit::show $W(tensor_split_entry) -row 8 -column 1
    } else {
        foreach w [list $W(lowvram_box) $W(quick_mmq_box) $W(mmq_box) $W(splitmode_box) \
                       $W(tensor_split_label) $W(tensor_split_entry)] { kit::hide $w }
    }
    if {$vk} {
        kit::show $W(tensor_split_label) -row 8 -column 0
        kit::show $W(tensor_split_entry) -row 8 -column 1
        kit::hide $W(quick_use_flashattn)
    } else {
        kit::show $W(quick_use_flashattn) -row 22 -column 1
    }
    if {$gpu || $::gui::macos} {
        foreach w [both gpu_layers_label] { kit::show $w -row 6 -column 0 }
        foreach w [both gpu_layers_entry] { kit::show $w -row 6 -column 1 }
    } else {
        foreach w [concat [both gpu_layers_label] [both gpu_layers_entry]] { kit::hide $w }
    }
    changed_gpulayers_estimate
    changed_gpu_choice_var
}

proc gui::changed_gpu_choice_var {} {
    if {[obx::exitcounter] > 100} return
    set labels [both gpuname_label]
    set g $::st::gpu_choice_var
    if {$g eq "All"} {
        foreach w $labels { $w configure -text "" }
        return
    }
    if {![string is integer -strict $g]} return
    set family [family $::st::runopts_var]
    set t [obx::gpu_tables]
    if {$family eq "vulkan"} {
        set names [dict get $t VK]
    } elseif {$family eq "clblast"} {
        set names [dict get $t CL]
    } else {
        set names [dict get $t CU]
    }
    set s [expr {$g - 1}]
    if {$s < 0 || $s >= [llength $names]} return
    foreach w $labels { $w configure -text [lindex $names $s] }
}

proc gui::gui_changed_modelfile {} {
    if {$::gui::importing} return
    obx::extract_params $::st::model_var $::st::sd_model_var $::st::whisper_model_var $::st::mmproj_var \
        $::st::draftmodel_var [expr {$::st::ttsgpu_var == 1 ? $::st::tts_model_var : ""}]
    changed_gpulayers_estimate
}

proc gui::changed_gpulayers_estimate {} {
    set ctx [lindex $::gui::choices(context_var) $::st::context_var]
    set bbs [lindex $::gui::choices(blas_size_var) $::st::blas_size_var]
    if {$ctx eq "" || $bbs eq ""} return
    lassign [obx::estimate $ctx [expr {$::st::sd_quant_var == 1}] $bbs] pred layers textsize present
    set max [expr {$layers != 0 ? "/[expr {$layers + 3}]" : ""}]
    set labels [both layercounter_label]
    foreach w $labels { kit::show $w -row 6 -column 1 -padx 75 -sticky w }
    set gpu [expr {[family $::st::runopts_var] in {cuda vulkan clblast}}]
    set gl $::st::gpulayers_var
    if {$::gui::macos && $gl eq "-1"} {
        set text "(Auto: All Layers)"
    } elseif {$gpu && $gl eq "-1" && $pred > 0} {
        set text "(Auto: $pred$max Layers)"
    } elseif {$gpu && $gl eq "-1" && $present && $textsize != 0} {
        set text "(Auto: No Offload)"
    } elseif {$gpu && $gl eq ""} {
        set text "(Set -1 for Auto)"
    } else {
        foreach w $labels { kit::hide $w }
        return
    }
    foreach w $labels { $w configure -text $text }
}

# The backend pick from what GPU discovery found. manual: a template was loaded
# and discovery runs here; otherwise the start-up discovery has just finished.
proc gui::auto_set_backend_gui {manual} {
    if {$manual} {
        obx::print ""
        obx::print "A .obxt template was selected from GUI - automatically selecting your backend..."
        set ::gui::runmode_untouched 1
        obx::fetch_gpu_properties 0 1 1
    }
    set t [obx::gpu_tables]
    set avail $::gui::runopts
    set anyname 0
    foreach n [concat [dict get $t CU] [dict get $t CL]] { if {$n ne ""} { set anyname 1 } }
    set cuda_ok [expr {("Use CuBLAS" in $avail && [lindex [dict get $t CU] 0] ne "") || "Use hipBLAS (ROCm)" in $avail}]
    if {[obx::exitcounter] < 100 && [dict get $t MaxMemory] > 3500000000 && $cuda_ok && $anyname
            && $::gui::runmode_untouched} {
        if {"Use CuBLAS" in $avail} {
            set ::st::runopts_var "Use CuBLAS"
            set ::st::gpu_choice_var 1
            obx::print "Auto Selected CUDA Backend...\n"
        } else {
            set ::st::runopts_var "Use hipBLAS (ROCm)"
            set ::st::gpu_choice_var 1
            obx::print "Auto Selected HIP Backend...\n"
        }
    } elseif {[obx::exitcounter] < 100 && 1 in [dict get $t VKDGPU] && $::gui::runmode_untouched
              && "Use Vulkan" in $avail} {
        set i [lsearch -exact [dict get $t VKDGPU] 1]
        set ::st::runopts_var "Use Vulkan"
        set ::st::gpu_choice_var [expr {$i + 1}]
        obx::print "Auto Selected Vulkan Backend...\n"
    } else {
        obx::print "Auto Selected Default Backend...\n"
    }
    changed_gpu_choice_var
}

# Waits for the start-up discovery on its thread, then applies it here.
proc gui::poll_detection {} {
    if {[obx::detection_done]} {
        auto_set_backend_gui 0
    } else {
        after 100 gui::poll_detection
    }
}

proc gui::togglefastforward {} {
    if {$::st::fastforward == 0} {
        set ::st::contextshift 0
        set ::st::smartcontext 0
        togglectxshift
    }
}

proc gui::togglectxshift {} {
    variable W
    if {$::st::contextshift == 0} {
        kit::show $W(smartcontextbox)
    } else {
        if {$::st::fastforward != 1} { set ::st::fastforward 1 }
        kit::hide $W(smartcontextbox)
    }
    _kv_visibility
}

proc gui::toggleflashattn {} { _kv_visibility }

proc gui::_kv_visibility {} {
    variable W
    kit::show $W(qkvslider)
    kit::show $W(qkvlabel)
    if {$::st::flashattention == 0 && $::st::quantkv_var > 0} {
        kit::show $W(noqkvlabel)
    } else {
        kit::hide $W(noqkvlabel)
    }
}

proc gui::togglerope {} {
    variable W
    foreach n {customrope_scale_label customrope_scale_entry customrope_base_label customrope_base_entry} {
        if {$::st::customrope_var == 1} { kit::show $W($n) } else { kit::hide $W($n) }
    }
}

proc gui::togglehorde {} {
    variable W
    foreach n {name gen context apikey workername} {
        foreach k {label entry} {
            if {$::st::usehorde_var == 1} { kit::show $W(horde_${n}_$k) } else { kit::hide $W(horde_${n}_$k) }
        }
    }
    if {$::st::usehorde_var == 1 && $::st::horde_name_var in [list $::gui::initial(horde_name_var) ""]
            && $::st::model_var ne ""} {
        set ::st::horde_name_var [obx::sanitize [file rootname [file tail $::st::model_var]]]
    }
}

proc gui::_toggle_items {ticked items} {
    if {$ticked} {
        foreach w $items { kit::hide $w }
    } else {
        set hidden 0
        foreach w $items { if {![kit::shown $w]} { set hidden 1 } }
        if {$hidden} { foreach w $items { kit::show $w } }
    }
}

proc gui::togglesdquant {} {
    variable W
    _toggle_items [expr {$::st::sd_quant_var == 1}] \
        [list $W(sdloritem1) $W(sdloritem2) $W(sdloritem3) $W(sdloritem4) $W(sdloritem5)]
}

proc gui::toggletaesd {} {
    variable W
    _toggle_items [expr {$::st::sd_vaeauto_var == 1}] [list $W(sdvaeitem1) $W(sdvaeitem2) $W(sdvaeitem3)]
}

proc gui::pickpremadetemplate {} {
    set opts [list -title "Pick Premade ChatCompletions Adapter" -filetypes {{{JSON Adapter} *.json}}]
    set dir [file join $::gui::program_dir obx_adapters]
    if {[file isdirectory $dir]} { lappend opts -initialdir $dir }
    set r [tk_getOpenFile {*}$opts]
    if {$r ne ""} { set ::st::chatcompletionsadapter_var $r }
}

# ---------------------------------------------------------------- resize

proc gui::on_resize {w width height} {
    variable ref_w
    variable ref_h
    variable prev_w
    variable prev_h
    if {$w ne "." || $width <= 1 || $height <= 1} return
    if {$ref_w eq ""} {
        set ref_w $width; set ref_h $height; set prev_w $width; set prev_h $height
        return
    }
    set ratio [expr {round(min(double($width) / $ref_w, double($height) / $ref_h) * 100) / 100.0}]
    if {$width == $prev_w && $height == $prev_h} return
    set pos ""
    set geo [wm geometry .]
    set plus [string first + $geo]
    if {$plus >= 0} { set pos "+[string range $geo [expr {$plus + 1}] end]" }
    set prev_w $width
    set prev_h $height
    set nw [expr {min(1024, max(256, int(floor(580 * $ratio))))}]
    set nh [expr {min(1024, max(256, int(floor(560 * $ratio))))}]
    wm geometry . ${nw}x${nh}$pos
    kit::set_scaling $ratio
    changerunmode
    togglerope
    toggleflashattn
    togglectxshift
    togglehorde
    togglesdquant
    toggletaesd
    tabbuttonaction [lindex $::gui::tabs $::gui::curr_tab_idx]
}

# ---------------------------------------------------------------- buttons

proc gui::all_models_empty {} {
    foreach v {model_var sd_model_var whisper_model_var tts_model_var embeddings_model_var} {
        if {[set ::st::$v] ne ""} { return 0 }
    }
    return 1
}

proc gui::guilaunch {} {
    if {[all_models_empty] && $::st::nomodel == 0} {
        set ::st::model_var [tk_getOpenFile -title "Select ggml model .bin or .gguf file"]
    }
    # A field the record cannot take is reported here, and the window stays open.
    if {[catch {obx::check_export} err]} {
        tk_messageBox -parent . -icon error -title "Invalid setting" -message $err
        return 0
    }
    set ::gui::nextstate 1
    wm withdraw .
    return 1
}

proc gui::guibench {} {
    set before $::st::launchbrowser
    set ::st::launchbrowser 0
    if {[guilaunch]} {
        set ::gui::benchmark 1
    } else {
        set ::st::launchbrowser $before
    }
}

proc gui::_report {err} {
    obx::print $err
    tk_messageBox -parent . -icon error -title "Error" -message $err
}

proc gui::save_config_gui {} {
    if {[catch {obx::check_export} err]} { _report $err; return }
    set f [tk_getSaveFile -filetypes {{{Ombrel Settings} *.obxs}} -defaultextension .obxs]
    if {$f eq ""} return
    if {[catch {obx::save_config $f 0} err]} { _report $err }
}

proc gui::load_config_gui {} {
    set f [tk_getOpenFile -filetypes {{{Ombrel Settings} {*.obxs *.obxt}}} -defaultextension .obxt]
    if {$f eq ""} return
    set ::gui::runmode_untouched 0
    if {[catch {obx::import_file $f} err]} { _report $err }
}

proc gui::on_picked_model_file {path} {
    set p [string tolower $path]
    if {[string match *.obxs $p] || [string match *.obxt $p]} {
        if {[catch {obx::import_file $path} err]} { _report $err }
    }
}

proc gui::obx_export_template {} {
    if {[catch {obx::check_export} err]} { _report $err; return }
    set f [tk_getSaveFile -filetypes {{{Ombrel LaunchTemplate} *.obxt}} -defaultextension .obxt]
    if {$f eq ""} return
    if {[catch {obx::save_config $f 1} err]} { _report $err }
}

proc gui::display_help {} { obx::browser $::gui::help_url "Cannot launch help in browser." }
proc gui::display_help_models {} { obx::browser $::gui::help_models_url "Cannot launch help in browser." }
proc gui::display_updates {} { obx::browser $::gui::updates_url "Cannot launch updates in browser." }

proc gui::unpack {} {
    set dir [tk_chooseDirectory -parent . -title "Select an empty folder to unpack Ombrel"]
    if {$dir ne ""} { obx::unpack $dir }
}

proc gui::analyze_gguf {} {
    set f [tk_getOpenFile -title "Select GGUF file to analyze"]
    if {$f ne ""} { obx::analyze $f }
}
