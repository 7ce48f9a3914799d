# Converts a generated sample image through every rastr format and back,
# prints a table of what happened, and writes a contact sheet of the
# images read back. Usage: tclsh tools/demo.tcl ?outdir?
package require Tk
wm withdraw .

set outDir [file normalize [expr {$argc > 0 ? [lindex $argv 0] : "build/demo"}]]
file mkdir $outDir

# A 64 x 48 sample with 128 colours, so that every writer can keep it.
set W 64
set H 48
image create photo sample -width $W -height $H
set rows {}
for {set y 0} {$y < $H} {incr y} {
    set row {}
    for {set x 0} {$x < $W} {incr x} {
        set r [expr {($x * 4) & 0xE0}]
        set g [expr {($y * 5) & 0xE0}]
        set b [expr {(($x + $y) / 8) % 2 ? 0xC0 : 0x30}]
        lappend row [format #%02x%02x%02x $r $g $b]
    }
    lappend rows $row
}
sample put $rows

# format  extension  write-format  read-format  kind
set table {
    ppm   ppm  ppm          ppm          exact
    bmp   bmp  bmp          bmp          exact
    gif   gif  gif          gif          exact
    ico   ico  ico          ico          exact
    jpeg  jpg  {jpeg -quality 90} jpeg   lossy
    pcx   pcx  pcx          pcx          exact
    png   png  png          png          exact
    sgi   sgi  sgi          sgi          exact
    sun   ras  sun          sun          exact
    tga   tga  tga          tga          exact
    tiff  tif  tiff         tiff         exact
    xbm   xbm  xbm          xbm          bitmap
    xpm   xpm  xpm          xpm          exact
    raw   raw  raw          raw          grey
    qoi   qoi  qoi          qoi          exact
    webp  webp {webp -lossless 1} webp   exact
    jp2   jp2  jp2          jp2          exact
    avif  avif {avif -quality 90 -speed 8} avif lossy
    heif  heic {heif -quality 90} heif   lossy
    jxl   jxl  {jxl -lossless 1} jxl     exact
}

proc maxDiff {a b} {
    set d 0
    foreach ra [$a data] rb [$b data] {
        foreach pa $ra pb $rb {
            scan $pa "#%2x%2x%2x" r1 g1 b1
            scan $pb "#%2x%2x%2x" r2 g2 b2
            foreach u [list $r1 $g1 $b1] v [list $r2 $g2 $b2] {
                set e [expr {abs($u - $v)}]
                if {$e > $d} { set d $e }
            }
        }
    }
    return $d
}

set results {}
set tiles {}
puts [format "%-7s %-6s %-6s %9s  %s" format write read bytes result]
puts [string repeat - 60]
foreach {fmt ext wfmt rfmt kind} $table {
    set file [file join $outDir sample.$ext]
    if {[catch {package require rastr::$fmt} msg]} {
        puts [format "%-7s %-6s %-6s %9s  %s" $fmt - - - "not built"]
        continue
    }
    set w ok
    set r -
    set size -
    set result ""
    if {[catch {sample write $file -format $wfmt} msg]} {
        set w FAIL
        set result $msg
    } else {
        set size [file size $file]
        set back [image create photo]
        if {[catch {$back read $file -format $rfmt} msg]} {
            set r FAIL
            set result $msg
        } else {
            set r ok
            set d [expr {[image width $back] == $W && [image height $back] == $H
                         ? [maxDiff sample $back] : "size [image width $back]x[image height $back]"}]
            switch -- $kind {
                exact  { set result [expr {$d eq "0" ? "identical pixels" : "DIFFERENT (max $d)"}] }
                lossy  { set result "lossy, max difference $d" }
                bitmap { set result "1-bit, as expected" }
                grey   { set result "grey matrix, as expected" }
            }
            lappend tiles $back
        }
    }
    puts [format "%-7s %-6s %-6s %9s  %s" $fmt $w $r $size $result]
}

# Read-only formats: PostScript through Ghostscript, SVG through librsvg,
# and a window capture.
if {![catch {package require rastr::ps}]} {
    set eps [file join $outDir sample.eps]
    set f [open $eps w]
    puts $f "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n1 0 0 setrgbcolor 0 0 32 48 rectfill\n0 0 1 setrgbcolor 32 0 32 48 rectfill\nshowpage"
    close $f
    set p [image create photo]
    if {[catch {$p read $eps -format ps} msg]} {
        puts [format "%-7s %-6s %-6s %9s  %s" ps - FAIL [file size $eps] $msg]
    } else {
        puts [format "%-7s %-6s %-6s %9s  %s" ps - ok [file size $eps] \
            "rendered [image width $p]x[image height $p] by Ghostscript"]
        lappend tiles $p
    }
}
if {![catch {package require rastr::svg}]} {
    set svg [file join $outDir sample.svg]
    set f [open $svg w]
    puts $f {<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">
  <defs><linearGradient id="g"><stop offset="0" stop-color="#e03030"/><stop offset="1" stop-color="#3030e0" stop-opacity="0.4"/></linearGradient></defs>
  <rect x="2" y="2" width="60" height="44" rx="8" fill="url(#g)"/>
  <circle cx="32" cy="24" r="14" fill="#ffffff" fill-opacity="0.6" transform="scale(1 0.8) translate(0 6)"/>
</svg>}
    close $f
    set p [image create photo]
    if {[catch {$p read $svg -format svg} msg]} {
        puts [format "%-7s %-6s %-6s %9s  %s" svg - FAIL [file size $svg] $msg]
    } else {
        puts [format "%-7s %-6s %-6s %9s  %s" svg - ok [file size $svg] \
            "rendered [image width $p]x[image height $p] by librsvg"]
        lappend tiles $p
    }
}
if {![catch {package require rastr::window}]} {
    toplevel .demo -background #3366cc -width 64 -height 48
    wm geometry .demo +0+0
    update
    after 200
    update
    set p [image create photo]
    if {[catch {$p read .demo -format window} msg] && [catch {$p put .demo -format window} msg]} {
        puts [format "%-7s %-6s %-6s %9s  %s" window - FAIL - $msg]
    } else {
        puts [format "%-7s %-6s %-6s %9s  %s" window - ok - "captured [image width $p]x[image height $p], pixel [$p get 10 10]"]
        lappend tiles $p
    }
    destroy .demo
}

# The pixmap image type shows the XPM written above directly in a widget.
set xpmFile [file join $outDir sample.xpm]
if {[file exists $xpmFile] && ![catch {package require rastr::pixmap}]
        && ![catch {package require rastr::window}]} {
    image create pixmap pm -file $xpmFile
    toplevel .pm
    wm overrideredirect .pm 1
    label .pm.l -image pm -borderwidth 0 -highlightthickness 0 -padx 0 -pady 0
    pack .pm.l
    wm geometry .pm +0+0
    update
    after 200
    update
    set p [image create photo -data .pm.l -format window]
    set d [expr {[image width $p] == $W ? [maxDiff sample $p] : "size [image width $p]x[image height $p]"}]
    puts [format "%-7s %-6s %-6s %9s  %s" pixmap - ok - \
        [expr {$d eq "0" ? "shown on screen with identical pixels" : "shown, DIFFERENT ($d)"}]]
    lappend tiles $p
    destroy .pm
}

# Contact sheet: the sample, then every image read back, 8 to a row.
set n [expr {[llength $tiles] + 1}]
set cols 8
set sheet [image create photo -width [expr {$cols * ($W + 4)}] \
    -height [expr {(($n + $cols - 1) / $cols) * ($H + 4)}]]
$sheet put white -to 0 0 [image width $sheet] [image height $sheet]
set i 0
foreach t [linsert $tiles 0 sample] {
    $sheet copy $t -to [expr {($i % $cols) * ($W + 4) + 2}] [expr {($i / $cols) * ($H + 4) + 2}]
    incr i
}
set sheetFile [file join $outDir contact-sheet.png]
$sheet write $sheetFile -format png
puts [string repeat - 60]
puts "files in $outDir; contact sheet: $sheetFile"
exit 0
