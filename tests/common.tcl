# Helpers shared by the test files: packages, scratch files, pixel
# comparison and constraints for the independent codecs on the machine.
package require tcltest 2
namespace import -force ::tcltest::*
package require Tk
wm withdraw .

set ::rasTmp [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] rastr-test-[pid]]
file mkdir $::rasTmp
proc tmpfile {name} { file join $::rasTmp $name }
proc writeBinary {path data} {
    set f [open $path wb]; puts -nonewline $f $data; close $f
}
proc readBinary {path} {
    set f [open $path rb]; set d [read $f]; close $f; return $d
}

# The pixels of a photo as a flat list of {r g b} per pixel, row by row.
proc pixels {photo} {
    set out {}
    foreach row [$photo data] {
        foreach px $row {
            scan $px "#%2x%2x%2x" r g b
            lappend out [list $r $g $b]
        }
    }
    return $out
}
# Alpha of every pixel, row by row (Tk 8.6 has no script access to alpha,
# so the test extension reads the photo's block).
proc alphas {photo} {
    loadTestExt
    set out {}
    foreach {r g b a} [rastrtest::rgba $photo] { lappend out $a }
    return $out
}
# Every pixel as {r g b a}, row by row.
proc rgba {photo} {
    loadTestExt
    set out {}
    foreach {r g b a} [rastrtest::rgba $photo] { lappend out [list $r $g $b $a] }
    return $out
}
# A photo filled from a list of rows of {r g b} triples.
proc photoFromRows {rows} {
    set p [image create photo]
    set data {}
    foreach row $rows {
        set line {}
        foreach px $row { lappend line [format #%02x%02x%02x {*}$px] }
        lappend data $line
    }
    $p put $data
    return $p
}
# A deterministic test pattern of w x h pixels.
proc patternPhoto {w h} {
    set rows {}
    for {set y 0} {$y < $h} {incr y} {
        set row {}
        for {set x 0} {$x < $w} {incr x} {
            lappend row [list [expr {($x * 37 + $y * 11) & 255}] \
                [expr {($x * 5 + $y * 61) & 255}] [expr {($x * $y + 7) & 255}]]
        }
        lappend rows $row
    }
    photoFromRows $rows
}
# Same pixels (RGB) in two photos.
proc samePixels {a b} {
    expr {[image width $a] == [image width $b] && [image height $a] == [image height $b]
          && [$a data] eq [$b data]}
}

# Independent codecs from Debian; /usr/bin/python3 has Pillow.
set ::rasPython /usr/bin/python3
# ImageMagick's own convert (a stand-in of that name may come first on PATH).
set ::rasConvert /usr/bin/convert
testConstraint convert [expr {[file executable $::rasConvert] && ![catch {exec $::rasConvert -version}]}]
proc magick {args} { exec $::rasConvert {*}$args }
testConstraint netpbm [expr {[auto_execok pnmtopng] ne ""}]
testConstraint pillow [expr {![catch {exec $::rasPython -c "import PIL"}]}]
testConstraint tifftools [expr {[auto_execok tiffinfo] ne ""}]
testConstraint gs [expr {[auto_execok gs] ne ""}]

# Runs a Python snippet with Pillow; extra args become sys.argv[1:].
proc pil {script args} {
    exec $::rasPython -c $script {*}$args
}

# The test extension that calls the base services directly.
proc loadTestExt {} {
    if {[info commands rastrtest::read] eq ""} {
        load $::env(RAS_TEST_EXT) Rastrtest
    }
}

# Test data shipped beside the project.
set ::rasShared [file normalize [file join [file dirname [info script]] .. .. shared]]
set ::rasFixtures [file normalize [file join [file dirname [info script]] fixtures]]
