# Helpers shared by the test files: packages, scratch files, byte and
# header builders, photos as lists, the independent codecs on the machine
# and their constraints, child processes, the truncation sweep, the pixel
# limit seen every way a script reads, and region checks.
package require tcltest 2
namespace import -force ::tcltest::*
package require Tk
wm withdraw .

# A scratch folder of this test process; tmpfile names a file in it.
set ::rasTmp [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] rastr-test-[pid]]
file mkdir $::rasTmp
proc tmpfile {name} { file join $::rasTmp $name }
# Writes data to path as bytes; reads the bytes of path back.
proc writeBinary {path data} {
    set f [open $path wb]; puts -nonewline $f $data; close $f
}
proc readBinary {path} {
    set f [open $path rb]; set d [read $f]; close $f; return $d
}

# ---- Bytes ------------------------------------------------------------------

# The bytes of a list of numbers, one byte each (the low 8 bits): the
# numbers may be given as separate arguments or as lists.
proc bytes {args} { binary format c* [concat {*}$args] }
# 16- and 32-bit integers packed little-endian (le) or big-endian (be),
# given as separate arguments or as lists; returns the bytes.
proc le16 {args} { binary format s* [concat {*}$args] }
proc le32 {args} { binary format i* [concat {*}$args] }
proc be16 {args} { binary format S* [concat {*}$args] }
proc be32 {args} { binary format I* [concat {*}$args] }
# A PNG chunk: big-endian length, type, body and the CRC of type and body.
proc pngChunk {type body} {
    return [be32 [string length $body]]$type$body[be32 [zlib crc32 $type$body]]
}
# A PNG file of w x h pixels of the bit depth and colour type given: the
# signature, IHDR, one IDAT of the rows compressed (each row with its
# filter byte), IEND.
proc pngFile {w h depth ctype rows} {
    set ihdr [pngChunk IHDR [binary format IIccccc $w $h $depth $ctype 0 0 0]]
    return "\x89PNG\r\n\x1a\n$ihdr[pngChunk IDAT [zlib compress $rows]][pngChunk IEND {}]"
}
# An 8-bit RGBA PNG of w x h pixels from a flat list of samples (r g b a
# of each pixel, row by row). Tk reads it by itself: the way to give a
# photo partly transparent pixels.
proc rgbaPng {w h samples} {
    set rows ""
    for {set y 0} {$y < $h} {incr y} {
        append rows \0 [bytes [lrange $samples [expr {$y * $w * 4}] [expr {($y + 1) * $w * 4 - 1}]]]
    }
    pngFile $w $h 8 6 $rows
}
# A photo of w x h pixels of a pattern with partial alpha (read by Tk from
# a PNG made here).
proc alphaPhoto {w h} {
    set rows {}
    for {set y 0} {$y < $h} {incr y} {
        append rows \0
        for {set x 0} {$x < $w} {incr x} {
            append rows [bytes [expr {$x * 37 + $y * 11}] [expr {$x * 5 + $y * 61}] \
                [expr {$x * $y + 7}] [expr {($x * 13 + $y * 7) % 256}]]
        }
    }
    image create photo -format png -data [pngFile $w $h 8 6 $rows]
}

# ---- Headers of the formats, built by hand -----------------------------------

# A DTED header block of 3428 bytes (user header, data set and accuracy
# records) with the fields the reader looks at: the counts of columns and
# rows, or the texts given for them.
proc dtedHeader {cols rows {rowText ""} {colText ""}} {
    if {$rowText eq ""} { set rowText [format %04d $rows] }
    if {$colText eq ""} { set colText [format %04d $cols] }
    set h [string repeat " " 3428]
    foreach {offset text} [list 0 UHL1 4 0100000E 12 0450000N 20 0030 24 0060 28 0020 32 "U  " \
            139 DTED1 361 $rowText 365 $colText 369 00] {
        set h [string replace $h $offset [expr {$offset + [string length $text] - 1}] $text]
    }
    return $h
}
# DTED column records, one per column of heights (south first), each with
# the checksum given.
proc dtedColumns {columns {checksum 0x12345678}} {
    set d ""
    set j 0
    foreach col $columns {
        append d [binary format cu1cu1SSSS* 0xaa 0 $j $j 0 $col] [binary format I $checksum]
        incr j
    }
    return $d
}
# A RAW text header (the reader's own keys) of w x h pixels of nchan
# channels of the type given, in the byte and row order given.
proc rawHeader {w h {nchan 1} {order Intel} {scan TopDown} {type byte}} {
    return "Magic=RAW\nWidth=$w\nHeight=$h\nNumChan=$nchan\nByteOrder=$order\nScanOrder=$scan\nPixelType=$type\n"
}
# A Sun raster file: the eight header words (big-endian), then the bytes
# given.
proc sunFile {w h depth type {maptype 0} {maplength 0} {bytes {}} {length 0}} {
    set d [binary format IIIIIIII 0x59A66A95 $w $h $depth $length $type $maptype $maplength]
    append d [binary format cu* $bytes]
}
# An 18-byte TGA header (the rest follows it). desc 0x20 is top row first.
proc tgaHeader {type depth w h {desc 0x20} {idLength 0} {mapLength 0} {mapEntry 0} {mapFirst 0}} {
    binary format cccsscsssscc $idLength [expr {$mapLength > 0}] $type $mapFirst $mapLength \
        $mapEntry 0 0 $w $h $depth $desc
}
# A JPEG XL codestream whose size header claims w x h pixels (sides stop at
# 2^30), then a few bytes: the header is packed from the lowest bit up (no
# multiple of 8, the height less one in 30 bits, no ratio, the width
# likewise, default metadata).
proc jxlHeader {w h} {
    set bits {}
    set put {{v n} { upvar bits b; for {set i 0} {$i < $n} {incr i} { lappend b [expr {($v >> $i) & 1}] } }}
    apply $put 0 1
    apply $put 3 2
    apply $put [expr {min($h, 1 << 30) - 1}] 30
    apply $put 0 3
    apply $put 3 2
    apply $put [expr {min($w, 1 << 30) - 1}] 30
    apply $put 1 1
    while {[llength $bits] % 8} { lappend bits 0 }
    set out \xff\x0a
    for {set i 0} {$i < [llength $bits]} {incr i 8} {
        set v 0
        for {set j 0} {$j < 8} {incr j} { incr v [expr {[lindex $bits [expr {$i + $j}]] << $j}] }
        append out [binary format cu $v]
    }
    return $out[string repeat \x12\x34\x56\x78 8]
}
# An AVIF or HEIF file whose image spatial extents (ispe boxes) claim
# w x h pixels: every one, or with all 0 only the first.
proc claimIspe {bytes w h {all 1}} {
    set from 0
    while {[set i [string first ispe $bytes $from]] >= 0} {
        set bytes [string replace $bytes [expr {$i + 8}] [expr {$i + 15}] [binary format II $w $h]]
        if {!$all} break
        set from [expr {$i + 4}]
    }
    return $bytes
}

# ---- Child processes --------------------------------------------------------

# What a script prints on standard output (trailing newline dropped) when it
# runs in a fresh interpreter with Tk (no window shown) and the packages
# given loaded, for output the test process cannot catch itself (readers'
# -verbose reports) or state it must not share. An error, or anything on
# standard error, is an error of this command. The script is read back as
# the bytes it was written with, so binary data in it arrives unchanged
# (Tcl 9 would read it as strict UTF-8).
proc childOutput {packages script} {
    set f [tmpfile child.tcl]
    set load {}
    foreach pkg $packages { append load "package require $pkg\n" }
    writeBinary $f "package require Tk; wm withdraw .\n$load$script\nexit\n"
    exec [info nameofexecutable] -encoding iso8859-1 $f
}

# What script prints on standard output when it runs in a fresh
# interpreter (it loads what it needs itself) on a private X server whose
# one screen is 64 x 64 pixels of 8-bit grey, to see what Tk does on a grey
# display. The server is stopped after.
testConstraint xvfb [expr {[auto_execok Xvfb] ne ""}]
proc greyDisplayOutput {script} {
    set xvfb [open |[list Xvfb -displayfd 1 -nolisten tcp -screen 0 64x64x8 -cc 0 2> [tmpfile xvfb.err]] r]
    set num [gets $xvfb]
    set f [tmpfile grey.tcl]
    writeBinary $f "$script\nexit\n"
    try {
        exec env DISPLAY=:$num [info nameofexecutable] $f
    } finally {
        exec kill [pid $xvfb]
        catch {close $xvfb}
    }
}

# Runs tools/rastr-convert with args; returns {exit-code output}, the
# output being standard output and standard error together (exit code -1
# when the converter did not exit normally).
proc conv {args} {
    set code [catch {exec [info nameofexecutable] $::rasConverter {*}$args 2>@1} out opts]
    if {$code} {
        set ec [dict get $opts -errorcode]
        set code [expr {[lindex $ec 0] eq "CHILDSTATUS" ? [lindex $ec 2] : -1}]
    }
    list $code $out
}

# Everything script (run in the caller) writes to this process's standard
# output, instead of writing it; an error of the script is passed on. A
# channel transform on stdout (capture::transform) collects the text.
namespace eval capture { variable text "" }
proc capture::transform {cmd chan args} {
    variable text
    if {$cmd eq "initialize"} { return {initialize finalize write} }
    if {$cmd eq "write"} { append text [lindex $args 0] }
    return {}
}
proc captureStdout {script} {
    set ::capture::text ""
    flush stdout
    chan push stdout capture::transform
    set code [catch {uplevel 1 $script} msg]
    chan pop stdout
    if {$code} { return -code error $msg }
    return $::capture::text
}

# ---- Photos ------------------------------------------------------------------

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
# {width height r g b a ...} of a photo.
proc photoPixels {p} {
    loadTestExt
    list [image width $p] [image height $p] {*}[rastrtest::rgba $p]
}
# A file or value read into a new photo (image create photo args):
# {width height r g b a ...}; the photo is deleted again.
proc readPixels {args} {
    set p [image create photo {*}$args]
    set r [photoPixels $p]
    image delete $p
    return $r
}
# The pixels of data put into a new photo with -format format, as
# `{*}$how photo` lists them (pixels: {r g b} each; rgba: {r g b a}); a
# put that fails is an error with its message. The photo is deleted again.
proc putPixels {data format {how pixels}} {
    set p [image create photo]
    try {
        $p put $data -format $format
        return [{*}$how $p]
    } finally {
        image delete $p
    }
}
# The photo's pixels as raw RGB bytes (with withAlpha, RGBA), row by row.
proc rgbBytes {photo {withAlpha 0}} {
    set out {}
    foreach px [rgba $photo] {
        append out [binary format cu3 [lrange $px 0 2]]
        if {$withAlpha} { append out [binary format cu [lindex $px 3]] }
    }
    return $out
}
# Samples grouped as {r g b a} per pixel, from a flat list.
proc quads {flat} {
    set out {}
    foreach {r g b a} $flat { lappend out [list $r $g $b $a] }
    return $out
}
# Bytes as hexadecimal digits.
proc hex {data} { binary encode hex $data }
# The largest difference of a sample between two {width height samples...}
# lists; -1 when their sizes differ.
proc maxDiff {a b} {
    if {[llength $a] != [llength $b] || [lrange $a 0 1] ne [lrange $b 0 1]} { return -1 }
    set m 0
    foreach x [lrange $a 2 end] y [lrange $b 2 end] {
        if {abs($x - $y) > $m} { set m [expr {abs($x - $y)}] }
    }
    return $m
}
# The part of w x h pixels at x0 y0 of a {width height r g b a ...} list,
# as such a list.
proc crop {l x0 y0 w h} {
    set W [lindex $l 0]
    set out [list $w $h]
    for {set y $y0} {$y < $y0 + $h} {incr y} {
        set i [expr {2 + 4 * ($y * $W + $x0)}]
        lappend out {*}[lrange $l $i [expr {$i + 4 * $w - 1}]]
    }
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
# Lets the window system catch up: what windows show is drawn.
proc settle {} { update; after 300; update }
# Same pixels (RGB) in two photos.
proc samePixels {a b} {
    expr {[image width $a] == [image width $b] && [image height $a] == [image height $b]
          && [$a data] eq [$b data]}
}

# ---- Independent codecs, the test extension, test data ----------------------

# Independent codecs from Debian; /usr/bin/python3 has Pillow.
set ::rasPython /usr/bin/python3
# ImageMagick's own convert (a stand-in of that name may come first on PATH).
set ::rasConvert /usr/bin/convert
testConstraint convert [expr {[file executable $::rasConvert] && ![catch {exec $::rasConvert -version}]}]
# Runs ImageMagick's convert with args; returns what it prints.
proc magick {args} { exec $::rasConvert {*}$args }
testConstraint netpbm [expr {[auto_execok pnmtopng] ne ""}]
testConstraint pillow [expr {![catch {exec $::rasPython -c "import PIL"}]}]
testConstraint tifftools [expr {[auto_execok tiffinfo] ne ""}]
testConstraint gs [expr {[auto_execok gs] ne ""}]
# A device that takes no data: writes to it fail with "no space left on device".
testConstraint devfull [file writable /dev/full]

# The raw samples ImageMagick decodes a file to, of the kind given (rgb,
# rgba, gray ...), of depth bits each (16-bit samples high byte first).
proc magickBytes {file kind {depth 8}} {
    magick $file -depth $depth -endian MSB $kind:[tmpfile magick.raw]
    readBinary [tmpfile magick.raw]
}
# ImageMagick's decode of a file as 8-bit RGBA: a flat list of samples,
# row by row.
proc magickRgba {file} {
    binary scan [magickBytes $file rgba] cu* v
    return $v
}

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
# The command-line converter (conv runs it).
set ::rasConverter [file normalize [file join [file dirname [info script]] .. tools rastr-convert]]

# ---- Reading every way a script can ----------------------------------------

# The size WxH of a photo.
proc photoSize {p} { return [image width $p]x[image height $p] }

# Reads data one way, with the options opts (as -format fmt) added:
# "file" (image create photo -file path), "data" or "binary" (-data of the
# bytes) and "base64" (-data of their base64 text) make a new photo; "read"
# (of path) and "put" (of the bytes) go into the photo target. Returns
# {1 message} for a failed read, or {0 photo} with the photo read into.
proc readWay {way data path target opts} {
    switch -- $way {
        file          { set code [catch {image create photo -file $path {*}$opts} r] }
        data - binary { set code [catch {image create photo -data $data {*}$opts} r] }
        base64        { set code [catch {image create photo -data [binary encode base64 $data] {*}$opts} r] }
        read - put {
            set code [catch {$target $way [expr {$way eq "read" ? $path : $data}] {*}$opts} r]
            if {!$code} { set r $target }
        }
        default { error "unknown way \"$way\"" }
    }
    list $code $r
}

# ---- Truncated and damaged data ---------------------------------------------

# The lengths from `from` up to, not including, `to`, every step-th.
proc cutLengths {from to {step 1}} {
    set out {}
    for {set n $from} {$n < $to} {incr n $step} { lappend out $n }
    return $out
}

# Reads the first n bytes of data for every n in lengths, each of the ways
# named (readWay: data, base64 and file make a photo, put and read go into
# an empty one; the scratch file holds the cut), with -format fmt unless
# fmt is "". Returns one {length way code result} per read: code 1 with the
# message of a failed read, or 0 with what `{*}$onImage photo` returns (by
# default the photo's size WxH). The photos are deleted again.
proc truncations {data lengths fmt ways {onImage photoSize}} {
    set format [expr {$fmt eq "" ? {} : [list -format $fmt]}]
    set f [tmpfile cut.data]
    set out {}
    foreach n $lengths {
        set part [string range $data 0 $n-1]
        if {"file" in $ways || "read" in $ways} { writeBinary $f $part }
        foreach way $ways {
            set target [expr {$way in {put read} ? [image create photo] : ""}]
            lassign [readWay $way $part $f $target $format] code r
            if {$code} {
                if {$target ne ""} { image delete $target }
                lappend out [list $n $way 1 $r]
            } else {
                lappend out [list $n $way 0 [{*}$onImage $r]]
                image delete $r
            }
        }
    }
    return $out
}

# The reads of a truncations list that went otherwise than expected,
# {length way code result} each: a failed read whose message does not
# match the regular expression errors, or an image whose result does not
# match the regular expression images ("none": every read must fail).
proc unexpectedCuts {outcomes errors {images .*}} {
    set bad {}
    foreach o $outcomes {
        lassign $o n way code result
        if {$code ? ![regexp -- $errors $result]
                  : $images eq "none" || ![regexp -- $images $result]} {
            lappend bad $o
        }
    }
    return $bad
}

# data with three bytes overwritten by random values (from Tcl's rand():
# seed it with srand for the same data every run) at places from `from`
# on; a place inside keep {first last} is left alone (that change is
# dropped).
proc scrambled {data {from 0} {keep {}}} {
    for {set k 0} {$k < 3} {incr k} {
        set at [expr {$from + int(rand() * ([string length $data] - $from))}]
        if {$keep ne "" && $at >= [lindex $keep 0] && $at <= [lindex $keep 1]} continue
        set data [string replace $data $at $at [binary format c [expr {int(rand() * 256)}]]]
    }
    return $data
}

# ---- Writing ----------------------------------------------------------------

# How writes of an empty 8 x 8 photo in format fmt fail: into a folder that
# does not exist (1, and 1 when the message says so), and to /dev/full (1
# and the message; where that device is missing, the message Linux gives).
proc writeErrors {fmt} {
    set p [image create photo -width 8 -height 8]
    set r [list [catch {$p write [file join [tmpfile no-such-dir] x.$fmt] -format $fmt} msg] \
        [string match {couldn't open *no such file or directory} $msg]]
    if {[testConstraint devfull]} {
        lappend r [catch {$p write /dev/full -format $fmt} msg] $msg
    } else {
        lappend r 1 {error writing "/dev/full": no space left on device}
    }
    image delete $p
    return $r
}

# The writer modes of format fmt (the default, -compression none, -matte 0
# and both) whose data does not read back to the pixels and alpha of photo
# p (all opaque without matte): a list of their options.
proc badRoundTrips {fmt p} {
    set bad {}
    foreach opts {{} {-compression none} {-matte 0} {-compression none -matte 0}} {
        set q [image create photo -data [$p data -format [list $fmt {*}$opts]] -format $fmt]
        set want [rgba $p]
        if {"-matte" in $opts} { set want [lmap px $want {lreplace $px 3 3 255}] }
        if {[rgba $q] ne $want} { lappend bad $opts }
        image delete $q
    }
    return $bad
}

# ---- Regions ----------------------------------------------------------------

# For each region {x1 y1 x2 y2} of the flat list regions, whether a read
# of only that region of the file at path (with the read options args,
# such as -format) gives the pixels of the same region of the photo whole:
# a list of 1 (the same) or 0.
proc regionsAlike {path whole regions args} {
    set out {}
    foreach {x1 y1 x2 y2} $regions {
        set part [image create photo]
        $part read $path {*}$args -from $x1 $y1 $x2 $y2
        set cut [image create photo]
        $cut copy $whole -from $x1 $y1 $x2 $y2
        lappend out [samePixels $part $cut]
        image delete $part $cut
    }
    return $out
}
# A 4 x 3 picture written in format fmt, then read from its file and put
# from its data into one empty photo at -to places whose far edge is
# beyond the int range: code and message of each, then the photo's width
# and height.
proc farPlaces {fmt} {
    set src [patternPhoto 4 3]
    set f [tmpfile far.$fmt]
    $src write $f -format $fmt
    set data [$src data -format $fmt]
    set p [image create photo]
    set r {}
    foreach to {{2147483646 0} {0 2147483646}} {
        lappend r [catch {$p read $f -format $fmt -to {*}$to} msg] $msg
        lappend r [catch {$p put $data -format $fmt -to {*}$to} msg] $msg
    }
    lappend r [image width $p] [image height $p]
    image delete $src $p
    return $r
}

# ---- Tcl/Tk 9 -------------------------------------------------------------
# The suite runs under Tk 8.6 and Tk 9 (tools/test-tk9.sh). Where Tk itself
# answers differently, the tests expect what the running Tk does
# (doc/tk9.md lists the differences).
testConstraint tk9 [package vsatisfies [package provide Tk] 9-]
testConstraint tk86 [expr {![testConstraint tk9]}]

# The library of a rastr package for the running Tcl, in the build's package
# folder: name is "" for the base library, else the plug-in's name.
proc rasLibrary {name} {
    set prefix [expr {[testConstraint tk9] ? "libtcl9" : "lib"}]
    file join $::env(RAS_BUILD_DIR) lib rastr1.4.8 ${prefix}rastrix${name}148.so
}

# What Tk itself says to `image create photo {*}$args` when no rastr format
# takes the data ("" when Tk alone reads it). Photo formats are registered
# per thread, so a second tclsh with Tk and nothing of rastr answers, kept
# running for the whole test file. Tk 8.6 always says "couldn't recognize
# image data" (for -file: "... data in image file"); Tk 9 returns the
# message one of its own formats' match procedures left, or, for -data
# without -format, the complaint of its colour-list format.
proc tkNoMatch {args} {
    if {![info exists ::rasTkAlone]} {
        writeBinary [tmpfile tk-alone.tcl] {
            package require Tk
            wm withdraw .
            fconfigure stdin -encoding utf-8 -translation lf
            fconfigure stdout -encoding utf-8 -translation lf
            while {[gets stdin n] > 0} {
                set request [read stdin $n]
                if {[catch {image create photo {*}$request} msg]} {
                    set answer [list 1 $msg]
                } else {
                    image delete $msg
                    set answer [list 0 {}]
                }
                puts [string length $answer]
                puts -nonewline $answer
                flush stdout
            }
            exit
        }
        set ::rasTkAlone [open [list | [info nameofexecutable] [tmpfile tk-alone.tcl] 2>@stderr] r+]
        fconfigure $::rasTkAlone -encoding utf-8 -translation lf
    }
    puts $::rasTkAlone [string length $args]
    puts -nonewline $::rasTkAlone $args
    flush $::rasTkAlone
    gets $::rasTkAlone n
    lassign [read $::rasTkAlone $n] failed msg
    if {!$failed} {
        return ""
    }
    # A -format that only rastr has: with rastr loaded the name is known, so
    # Tk says that it recognizes nothing instead of naming the format.
    if {[regexp {^image format ".*" is not supported$} $msg]} {
        set options [lrange $args [expr {[llength $args] % 2}] end]
        if {[dict exists $options -file]} {
            return "couldn't recognize data in image file \"[dict get $options -file]\""
        }
        return "couldn't recognize image data"
    }
    return $msg
}

# msg itself, or "couldn't recognize image data" when msg is what Tk says
# to `image create photo {*}$args` with no rastr format taking the data
# (tkNoMatch): for outcomes collected in a test's body and stated the way
# Tk 8.6 gives them.
proc asNoMatch {msg args} {
    if {$msg eq [tkNoMatch {*}$args]} {
        return "couldn't recognize image data"
    }
    return $msg
}

# ---- The pixel limit (rastr::limit) ---------------------------------------

# The message of a reader that refuses a picture of w x h pixels under the
# limit now set.
proc limitMessage {w h} {
    return "image of $w x $h pixels is larger than the limit of [rastr::limit] pixels (rastr::limit)"
}

# What a script sees when it reads data of format fmt every way it can,
# under the pixel limit given (the default is set again after): image
# create with -file, with -data as binary and as base64 (not for the
# plain-text formats), a photo's read and its put (both with -format).
# Each way gives the photo's size WxH, or the message and the size the
# photo kept.
proc limitOutcomes {fmt data limit {text 0}} {
    set f [tmpfile limit.in]
    writeBinary $f $data
    set ways [expr {$text ? {file data read put} : {file data base64 read put}}]
    set out {}
    rastr::limit $limit
    try {
        foreach way $ways {
            set p [image create photo]
            set opts [expr {$way in {read put} ? [list -format $fmt] : {}}]
            lassign [readWay $way $data $f $p $opts] code r
            if {!$code} {
                lappend out [photoSize $r]
                if {$r ne $p} { image delete $r }
            } elseif {$way in {read put}} {
                lappend out "$r ([photoSize $p])"
            } else {
                lappend out $r
            }
            image delete $p
        }
    } finally {
        rastr::limit 268435456
    }
    return $out
}

# The limit against data of a picture of w x h pixels: at a limit of
# w * h it reads every way, at w * h - 1 every way fails with the limit's
# message (the photos of read and put stay empty), with no limit it reads.
# Returns "ok", or what was seen and what was wanted.
proc limitCheck {fmt data w h {text 0}} {
    set n [expr {$text ? 4 : 5}]
    set size ${w}x$h
    set limit [expr {$w * $h - 1}]
    set msg "image of $w x $h pixels is larger than the limit of $limit pixels (rastr::limit)"
    set want [list [lrepeat $n $size] \
        [concat [lrepeat [expr {$n - 2}] $msg] [lrepeat 2 "$msg (0x0)"]] [lrepeat $n $size]]
    set got {}
    foreach l [list [expr {$w * $h}] $limit 0] {
        lappend got [limitOutcomes $fmt $data $l $text]
    }
    if {$got eq $want} {
        return ok
    }
    return [list got $got wanted $want]
}

# What a script sees of data read every way (readWay: -file, -data binary
# and base64, then a photo's read and its put, one photo for both), with
# the options opts (as -format fmt): a flat list of code and message for
# each way, for read and put followed by the width and height the photo
# has after; a read that works gives 0 and the size WxH.
proc limitCases {data {opts {}}} {
    set f [tmpfile limit.img]
    writeBinary $f $data
    set format [expr {$opts eq "" ? {} : [list -format $opts]}]
    set out {}
    set p [image create photo]
    foreach way {file binary base64 read put} {
        lassign [readWay $way $data $f $p $format] code r
        if {$code} {
            lappend out 1 $r
        } else {
            lappend out 0 [photoSize $r]
            if {$r ne $p} { image delete $r }
        }
        if {$way in {read put}} { lappend out [image width $p] [image height $p] }
    }
    image delete $p
    return $out
}
# The width and height of the photo made from data (image create photo
# -data) under each limit in turn, as one flat list; the default limit is
# set again after.
proc limitSizes {data limits} {
    set r {}
    try {
        foreach limit $limits {
            rastr::limit $limit
            set p [image create photo -data $data]
            lappend r [image width $p] [image height $p]
            image delete $p
        }
    } finally {
        rastr::limit 268435456
    }
    return $r
}
# What limitCases gives when the limit refuses a picture of w x h pixels:
# the limit's message every way, and the photo of read and put not grown.
proc limitRefused {w h limit} {
    set m "image of $w x $h pixels is larger than the limit of $limit pixels (rastr::limit)"
    concat [lrepeat 3 1 $m] [lrepeat 2 1 $m 0 0]
}

# Data of format fmt read every way (readWay, each with -format fmt) under
# each limit in turn (the default is set again after), into photos that
# hold 2 x 2 pixels before: {way WxH} for an image, {way message WxH} with
# the size the photo kept for a failed read.
proc limitWays {fmt data limits} {
    set f [tmpfile limit.$fmt]
    writeBinary $f $data
    set out {}
    try {
        foreach limit $limits {
            rastr::limit $limit
            foreach way {file binary base64 read put} {
                set p [image create photo]
                $p put {{#102030 #102030} {#102030 #102030}}
                lassign [readWay $way $data $f $p [list -format $fmt]] code r
                if {$code} {
                    lappend out [list $way $r [photoSize $p]]
                } else {
                    lappend out [list $way [photoSize $r]]
                    if {$r ne $p} { image delete $r }
                }
                image delete $p
            }
        }
    } finally {
        rastr::limit 268435456
    }
    return $out
}
# A file of format fmt read every way (readWay; base64 data and put with
# -format fmt, the others by detection) under each limit in turn (the
# default is set again after), into photos that hold 5 x 5 pixels of
# #102030 before: for each limit a list with, for each way, either the
# message and the width, height and pixel 4 4 the photo kept, or what
# `{*}$same photo` says of the photo read (1 when it is the picture).
proc limitRounds {fmt path limits same} {
    set data [readBinary $path]
    set out {}
    try {
        foreach limit $limits {
            rastr::limit $limit
            set r {}
            foreach way {file binary base64 read put} {
                set p [image create photo]
                $p put #102030 -to 0 0 5 5
                set opts [expr {$way in {base64 put} ? [list -format $fmt] : {}}]
                lassign [readWay $way $data $path $p $opts] code q
                if {$code} {
                    lappend r $q [image width $p] [image height $p] [$p get 4 4]
                } else {
                    lappend r [{*}$same $q]
                    if {$q ne $p} { image delete $q }
                }
                image delete $p
            }
            lappend out $r
        }
    } finally {
        rastr::limit 268435456
    }
    return $out
}
# What limitWays gives for a picture of w x h pixels under the limits:
# read where it is within a limit (or there is none), else refused with
# the limit's message and the photo kept at 2 x 2.
proc limitExpected {w h limits} {
    set out {}
    foreach limit $limits {
        foreach way {file binary base64 read put} {
            if {$limit == 0 || $w * $h <= $limit} {
                lappend out [list $way ${w}x$h]
            } else {
                lappend out [list $way "image of $w x $h pixels is larger than the limit of $limit pixels (rastr::limit)" 2x2]
            }
        }
    }
    return $out
}
