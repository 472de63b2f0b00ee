# The launcher's widget kit on Tk/ttk: a dark or light palette, one global
# scaling factor for fonts, sizes and paddings, canvas-drawn rounded buttons,
# fixed-size entries and combo boxes, stepped sliders, one shared tooltip, and
# grid placement that remembers each control's cell so it can be hidden and
# shown again in place.

namespace eval kit {
    variable scale 1.0
    variable mode dark
    variable pal
    array set pal {}
    variable cell        ;# widget -> its grid options, unscaled
    array set cell {}
    variable sized       ;# widget -> script that re-applies its sizes
    array set sized {}
    variable btn         ;# canvas button -> its options
    array set btn {}
    variable counter 0
}

# The unscaled width of a text in the kit's font.
proc kit::text_width {text} {
    variable scale
    return [expr {int(ceil([font measure kit_font $text] / $scale))}]
}

proc kit::px {v} {
    variable scale
    return [expr {int(round($v * $scale))}]
}

proc kit::newpath {parent} {
    variable counter
    set p [expr {$parent eq "." ? "" : $parent}]
    return "$p.k[incr counter]"
}

# ---------------------------------------------------------------- appearance

# ok, info and warn colour the labels that report (the backend count, the GPU
# name and layer estimate, a warning); each reads on its palette's frame.
proc kit::palette {mode} {
    if {$mode eq "light"} {
        return {bg #e5e5e5 frame #ebebeb nav #d6d6d6 text #1c1c1c muted #5c5c5c entry #f9f9fa
                border #b5b9bd accent #3a7ebf accenthover #325882 trough #c2c5c9 check #ffffff
                ok #17692e info #7a5c00 warn #b42318}
    }
    return {bg #1d1e20 frame #242528 nav #2e3034 text #dce4ee muted #9aa0a6 entry #343638
            border #4e5256 accent #1f6aa5 accenthover #2a7fc4 trough #4a4d50 check #ffffff
            ok #00ff00 info #ffff00 warn #ff5555}
}

proc kit::fonts {} {
    foreach {name size weight} {kit_font 12 normal kit_title 18 bold kit_button 12 normal} {
        if {$name ni [font names]} { font create $name -family {DejaVu Sans} }
        font configure $name -size [expr {-[px $size]}] -weight $weight
    }
}

proc kit::set_appearance {mode} {
    variable pal
    set kit::mode $mode
    array set pal [palette $mode]
    fonts
    ttk::style theme use clam
    ttk::style configure . -background $pal(frame) -foreground $pal(text) -font kit_font \
        -fieldbackground $pal(entry) -bordercolor $pal(border) -lightcolor $pal(entry) \
        -darkcolor $pal(entry) -troughcolor $pal(trough) -selectbackground $pal(accent) \
        -selectforeground #ffffff -insertcolor $pal(text) -focuscolor $pal(frame)
    ttk::style configure TFrame -background $pal(frame)
    ttk::style configure Nav.TFrame -background $pal(nav)
    ttk::style configure Root.TFrame -background $pal(bg)
    ttk::style configure TLabel -background $pal(frame) -foreground $pal(text)
    ttk::style configure Title.TLabel -font kit_title
    ttk::style configure Ok.TLabel -foreground $pal(ok)
    ttk::style configure Info.TLabel -foreground $pal(info)
    ttk::style configure Warn.TLabel -foreground $pal(warn)
    ttk::style configure TCheckbutton -background $pal(frame) -foreground $pal(text) \
        -indicatorbackground $pal(entry) -indicatorforeground $pal(check) \
        -indicatormargin [list 0 0 [px 6] 0] -indicatorsize [px 14] -padding [px 1]
    ttk::style map TCheckbutton -background [list active $pal(frame)] \
        -indicatorbackground [list selected $pal(accent) pressed $pal(accenthover)] \
        -foreground [list disabled $pal(muted)]
    ttk::style configure TEntry -fieldbackground $pal(entry) -foreground $pal(text) \
        -padding [list [px 3] [px 2]]
    ttk::style map TEntry -bordercolor [list focus $pal(accent)] -lightcolor [list focus $pal(accent)]
    ttk::style configure TCombobox -fieldbackground $pal(entry) -background $pal(accent) \
        -foreground $pal(text) -arrowcolor #ffffff -padding [list [px 3] [px 2]] -arrowsize [px 12]
    ttk::style map TCombobox -fieldbackground [list readonly $pal(entry)] \
        -foreground [list readonly $pal(text)] -selectbackground [list readonly $pal(entry)] \
        -selectforeground [list readonly $pal(text)] \
        -background [list active $pal(accenthover) readonly $pal(accent)]
    option add *TCombobox*Listbox.background $pal(entry)
    option add *TCombobox*Listbox.foreground $pal(text)
    option add *TCombobox*Listbox.selectBackground $pal(accent)
    option add *TCombobox*Listbox.font kit_font
    . configure -background $pal(bg)
    rescale_all
}

# ---------------------------------------------------------------- scaling

proc kit::set_scaling {s} {
    variable scale
    set scale $s
    set_appearance $kit::mode
}

# Re-applies every remembered size and grid cell at the current factor.
proc kit::rescale_all {} {
    variable sized
    variable cell
    foreach w [array names sized] {
        if {[winfo exists $w]} { uplevel #0 $sized($w) } else { unset sized($w) }
    }
    foreach w [array names cell] {
        if {![winfo exists $w]} { unset cell($w); continue }
        set managed [expr {[winfo manager $w] eq "grid"}]
        ::grid $w {*}[grid_options $w]
        if {!$managed} { ::grid remove $w }
    }
}

# ---------------------------------------------------------------- grid cells

# Options as the factories give them: -row -column -columnspan -padx -pady -sticky.
# A padding pads the anchored side; the other side gets at most 8 pixels, so a
# large padding places a control inside a shared cell without widening the column.
proc kit::grid_options {w} {
    variable cell
    set o $cell($w)
    set p [dict get $o -padx]
    set small [expr {min($p, 8)}]
    set sticky [dict get $o -sticky]
    if {[string match *e* $sticky] && ![string match *w* $sticky]} {
        set padx [list [px $small] [px $p]]
    } else {
        set padx [list [px $p] [px $small]]
    }
    return [list -row [dict get $o -row] -column [dict get $o -column] \
                -columnspan [dict get $o -columnspan] -padx $padx -pady [px [dict get $o -pady]] \
                -sticky $sticky]
}

proc kit::grid {w args} {
    variable cell
    set cell($w) [dict merge {-column 0 -columnspan 1 -padx 0 -pady 0 -sticky {}} $args]
    ::grid $w {*}[grid_options $w]
}

# Shows a control in its remembered cell, or in a changed one.
proc kit::show {w args} {
    variable cell
    if {[llength $args]} { set cell($w) [dict merge $cell($w) $args] }
    ::grid $w {*}[grid_options $w]
}

proc kit::hide {w} { ::grid remove $w }

proc kit::shown {w} { expr {[winfo manager $w] eq "grid"} }

# One of a control's remembered grid options, unscaled (-padx is the anchored side's).
proc kit::cell_option {w option} { dict get $kit::cell($w) $option }

# ---------------------------------------------------------------- controls

proc kit::frame {w width height {style TFrame}} {
    ttk::frame $w -style $style
    ::grid propagate $w 0
    set kit::sized($w) [list kit::_size_frame $w $width $height]
    _size_frame $w $width $height
    return $w
}

proc kit::_size_frame {w width height} { $w configure -width [px $width] -height [px $height] }

proc kit::label {w text args} {
    ttk::label $w -text $text -justify left {*}$args
    return $w
}

# A field of a fixed pixel size holding a ttk entry or read-only combo box;
# the holder is what gets placed, hidden and shown.
proc kit::holder {w width kind args} {
    ::frame $w -bd 0 -highlightthickness 0
    pack propagate $w 0
    if {$kind eq "entry"} {
        ttk::entry $w.e -font kit_font {*}$args
    } else {
        ttk::combobox $w.e -state readonly -font kit_font {*}$args
    }
    pack $w.e -fill both -expand 1
    set kit::sized($w) [list kit::_size_holder $w $width]
    _size_holder $w $width
    return $w
}

proc kit::_size_holder {w width} {
    $w configure -width [px $width] -height [px 26] -background $kit::pal(frame)
}

proc kit::checkbox {w text var args} {
    ttk::checkbutton $w -text $text -variable $var -onvalue 1 -offvalue 0 {*}$args
    return $w
}

# A slider over whole steps from..to.
proc kit::slider {w var from to length thickness} {
    scale $w -orient horizontal -from $from -to $to -resolution 1 -showvalue 0 -variable $var \
        -bd 0 -highlightthickness 0 -sliderrelief flat
    set kit::sized($w) [list kit::_size_slider $w $length $thickness]
    _size_slider $w $length $thickness
    return $w
}

proc kit::_size_slider {w length thickness} {
    variable pal
    $w configure -length [px $length] -width [px [expr {$thickness + 6}]] -sliderlength [px 18] \
        -troughcolor $pal(trough) -background $pal(accent) -activebackground $pal(accenthover) \
        -highlightbackground $pal(frame)
}

# A push button drawn on a canvas: fill and hover colours, rounded corners.
# -fill transparent takes the colour of what lies behind (-bg).
proc kit::button {w args} {
    variable btn
    set btn($w) [dict merge [list -text "" -width 100 -height 28 -fill $kit::pal(accent) \
        -hover $kit::pal(accenthover) -radius 6 -command {} -textcolor #ffffff -bg frame] $args]
    dict set btn($w) hovered 0
    canvas $w -highlightthickness 0 -bd 0 -cursor hand2
    bind $w <Enter> [list kit::_button_hover $w 1]
    bind $w <Leave> [list kit::_button_hover $w 0]
    bind $w <ButtonRelease-1> [list kit::_button_click $w %x %y]
    set kit::sized($w) [list kit::_draw_button $w]
    _draw_button $w
    return $w
}

proc kit::button_configure {w args} {
    variable btn
    set btn($w) [dict merge $btn($w) $args]
    _draw_button $w
}

proc kit::invoke {w} { uplevel #0 [dict get $kit::btn($w) -command] }

proc kit::_button_click {w x y} {
    if {$x >= 0 && $y >= 0 && $x < [winfo width $w] && $y < [winfo height $w]} { invoke $w }
}

proc kit::_button_hover {w on} {
    dict set kit::btn($w) hovered $on
    _draw_button $w
}

proc kit::_colour {c} {
    if {[info exists kit::pal($c)]} { return $kit::pal($c) }
    return $c
}

proc kit::_draw_button {w} {
    set o $kit::btn($w)
    set bg [_colour [dict get $o -bg]]
    set fill [dict get $o [expr {[dict get $o hovered] ? "-hover" : "-fill"}]]
    if {$fill eq "transparent"} { set fill $bg }
    set text [dict get $o -text]
    set W [expr {max([px [dict get $o -width]], [font measure kit_button $text] + [px 8])}]
    set H [px [dict get $o -height]]
    set r [px [dict get $o -radius]]
    $w configure -width $W -height $H -background $bg
    $w delete all
    set fill [_colour $fill]
    if {$r <= 0} {
        $w create rectangle 0 0 $W $H -fill $fill -outline ""
    } else {
        set x1 0; set y1 0; set x2 [expr {$W - 1}]; set y2 [expr {$H - 1}]
        $w create polygon \
            [expr {$x1+$r}] $y1 [expr {$x1+$r}] $y1 [expr {$x2-$r}] $y1 [expr {$x2-$r}] $y1 \
            $x2 $y1 $x2 [expr {$y1+$r}] $x2 [expr {$y1+$r}] $x2 [expr {$y2-$r}] $x2 [expr {$y2-$r}] \
            $x2 $y2 [expr {$x2-$r}] $y2 [expr {$x2-$r}] $y2 [expr {$x1+$r}] $y2 [expr {$x1+$r}] $y2 \
            $x1 $y2 $x1 [expr {$y2-$r}] $x1 [expr {$y2-$r}] $x1 [expr {$y1+$r}] $x1 [expr {$y1+$r}] \
            $x1 $y1 -smooth 1 -fill $fill -outline ""
    }
    $w create text [expr {$W / 2}] [expr {$H / 2}] -text $text -fill [_colour [dict get $o -textcolor]] \
        -font kit_button
}

# ---------------------------------------------------------------- tooltip

proc kit::make_tooltip {} {
    toplevel .tooltip -background #ffffe0 -bd 0
    wm overrideredirect .tooltip 1
    ::label .tooltip.l -background #ffffe0 -foreground #000000 -justify left -font kit_font -text ""
    pack .tooltip.l -expand 1 -fill both -ipadx 2 -ipady 1
    wm withdraw .tooltip
}

proc kit::show_tooltip {text} {
    .tooltip.l configure -text $text
    lassign [winfo pointerxy .] x y
    wm geometry .tooltip +[expr {$x + 10}]+[expr {$y + 10}]
    wm deiconify .tooltip
    raise .tooltip
}

proc kit::hide_tooltip {} {
    if {[winfo exists .tooltip]} { wm withdraw .tooltip }
}

proc kit::tooltip {w text} {
    if {$text eq ""} return
    # A binding's script goes through %-substitution: a literal % is written %%.
    bind $w <Enter> +[list kit::show_tooltip [string map {% %%} $text]]
    bind $w <Leave> +[list kit::hide_tooltip]
}

# ---------------------------------------------------------------- observers

# Runs script whenever the variable is written, by a control or by code.
proc kit::observe {var script} {
    trace add variable $var write [list kit::_fire $script]
}

proc kit::_fire {script args} { uplevel #0 $script }
