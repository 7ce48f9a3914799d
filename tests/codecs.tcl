# Helpers of the tests of the formats read through a codec library (QOI,
# JPEG 2000, AVIF, HEIF, JPEG XL): pictures as the codecs' own tools and
# ImageMagick decode them, compared with what a photo holds, and the
# checks of the pixel limit every reader shares. Sourced after common.tcl.

# The PAM (or PGM/PPM) text of a file as {width height rgba...}, samples of
# higher depths rounded to 8 bits, grey spread to the three colours,
# opaque when there is no alpha.
proc pamPixels {data} {
    if {![regexp {^P([567])\s} $data -> kind]} { error "not a PAM/PNM file" }
    if {$kind eq "7"} {
        set end [string first "ENDHDR\n" $data]
        set head [string range $data 0 $end-1]
        foreach key {WIDTH HEIGHT DEPTH MAXVAL} {
            regexp "$key\\s+(\\d+)" $head -> v
            set $key $v
        }
        set body [string range $data [expr {$end + 7}] end]
    } else {
        # P5/P6: magic, width, height, maxval, one blank.
        regexp {^P[56]\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s} $data head WIDTH HEIGHT MAXVAL
        set DEPTH [expr {$kind eq "5" ? 1 : 3}]
        set body [string range $data [string length $head] end]
    }
    set n [expr {$WIDTH * $HEIGHT * $DEPTH}]
    if {$MAXVAL > 255} {
        binary scan $body Su$n samples
    } else {
        binary scan $body cu$n samples
    }
    set out [list $WIDTH $HEIGHT]
    set half [expr {$MAXVAL / 2}]
    set s8 [lmap v $samples { expr {($v * 255 + $half) / $MAXVAL} }]
    switch -- $DEPTH {
        1 { foreach g $s8 { lappend out $g $g $g 255 } }
        2 { foreach {g a} $s8 { lappend out $g $g $g $a } }
        3 { foreach {r g b} $s8 { lappend out $r $g $b 255 } }
        4 { lappend out {*}$s8 }
    }
    return $out
}

# A PNG file (8 or 16 bits, any colour type) through netpbm, alpha kept.
proc pngPixels {path} {
    set pam [tmpfile pngtopam.pam]
    exec pngtopam -alphapam $path > $pam
    pamPixels [readBinary $pam]
}

# What ImageMagick decodes of a file, as 16-bit PAM rounded to 8 bits.
proc magickPixels {path} {
    set out [tmpfile magick.pam]
    magick $path -colorspace sRGB -depth 16 PAM:$out
    pamPixels [readBinary $out]
}

# How two {width height rgba...} lists differ: "same", "size W x H
# against W x H", or the largest difference of a sample and how many
# samples differ by more than slack.
proc compareImages {a b {slack 0}} {
    if {[lrange $a 0 1] ne [lrange $b 0 1]} {
        return "size [join [lrange $a 0 1] x] against [join [lrange $b 0 1] x]"
    }
    set max 0
    set over 0
    foreach x [lrange $a 2 end] y [lrange $b 2 end] {
        set d [expr {abs($x - $y)}]
        if {$d > $max} { set max $d }
        if {$d > $slack} { incr over }
    }
    if {$over == 0} { return same }
    return "$over samples differ, by up to $max"
}

# The mean difference of the samples of two {width height rgba...} lists
# (for decoders that convert YCbCr in another way), to one decimal; -1
# when the sizes differ.
proc meanDiff {a b} {
    if {[lrange $a 0 1] ne [lrange $b 0 1]} { return -1 }
    set sum 0
    foreach x [lrange $a 2 end] y [lrange $b 2 end] { incr sum [expr {abs($x - $y)}] }
    format %.1f [expr {double($sum) / max(1, [llength $a] - 2)}]
}

# {width height rgba...} of w x h pixels with flat parts (runs), a
# gradient (small differences), repeated colours and (with alpha) a ramp
# of transparency with fully transparent and opaque pixels.
proc sceneImage {w h {alpha 0}} {
    set out [list $w $h]
    for {set y 0} {$y < $h} {incr y} {
        for {set x 0} {$x < $w} {incr x} {
            if {$y < $h / 4} {
                set px {64 128 192}
            } elseif {$y == $h / 2} {
                set v [expr {($x * 255) / max(1, $w - 1)}]
                set px [list $v [expr {255 - $v}] [expr {$v / 2}]]
            } elseif {$y % 5 == 0} {
                set px [lindex {{255 0 0} {0 255 0} {0 0 255} {255 255 255}} [expr {$x % 4}]]
            } else {
                set px [list [expr {($x * 37 + $y * 11) & 255}] \
                    [expr {($x * 5 + $y * 61) & 255}] [expr {($x * $y + 7) & 255}]]
            }
            set a 255
            if {$alpha} {
                set a [expr {(($x + $y) * 23) & 255}]
                if {$x == 0 && $y == 0} { set a 0 }
                if {$x == 1} { set a 255 }
            }
            lappend out {*}$px $a
        }
    }
    return $out
}

# The pixels as a PAM file (RGBA, or RGB without alpha).
proc writePamPixels {img path {withAlpha 1}} {
    lassign $img w h
    if {$withAlpha} {
        set head "P7\nWIDTH $w\nHEIGHT $h\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
        writeBinary $path [binary format a*cu* $head [lrange $img 2 end]]
    } else {
        set head "P7\nWIDTH $w\nHEIGHT $h\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
        set rgb [concat {*}[lmap {r g b a} [lrange $img 2 end] { list $r $g $b }]]
        writeBinary $path [binary format a*cu* $head $rgb]
    }
}
# The pixels as a PNG file through netpbm.
proc writePngPixels {img path {withAlpha 1}} {
    set pam [tmpfile topng.pam]
    writePamPixels $img $pam $withAlpha
    exec pamtopng $pam > $path
}
# A photo holding the pixels, alpha included (through Tk's own PNG
# reader, or rastr's when that is loaded).
proc photoOfPixels {img} {
    set png [tmpfile photo-of.png]
    writePngPixels $img $png
    image create photo -file $png -format png
}
# The photo as a PAM or PNG file for the encoders.
proc writePam {p path {withAlpha 1}} { writePamPixels [photoPixels $p] $path $withAlpha }
proc writePng {p path {withAlpha 1}} { writePngPixels [photoPixels $p] $path $withAlpha }

# The ways of reading a file as data (binary, then base64 in lines of 76,
# each without and with -format fmt) whose pixels differ from those of the
# file read with -format fmt: a list of the format options ("" or
# "-format fmt") of those ways, in that order.
proc dataUnlikeFile {fmt file} {
    set want [readPixels -file $file -format $fmt]
    set bytes [readBinary $file]
    set bad {}
    foreach d [list $bytes [binary encode base64 -maxlen 76 $bytes]] {
        foreach opts [list {} [list -format $fmt]] {
            if {[readPixels -data $d {*}$opts] ne $want} { lappend bad $opts }
        }
    }
    return $bad
}
# A region {x1 y1 x2 y2} of a file read into an empty photo at the place
# {x y}: {the photo's {width height}, 1 when every pixel of the region is
# where it should be with the colour and alpha of a whole read (else 0)}.
proc regionPlaced {file from to} {
    set all [readPixels -file $file]
    set p [image create photo]
    $p read $file -from {*}$from -to {*}$to
    set got [photoPixels $p]
    image delete $p
    lassign $from x1 y1 x2 y2
    lassign $to tx ty
    set W [lindex $all 0]
    set pw [lindex $got 0]
    set ok 1
    for {set y 0} {$y < $y2 - $y1} {incr y} {
        for {set x 0} {$x < $x2 - $x1} {incr x} {
            set i [expr {2 + (($y1 + $y) * $W + $x1 + $x) * 4}]
            set j [expr {2 + (($ty + $y) * $pw + $tx + $x) * 4}]
            if {[lrange $all $i $i+3] ne [lrange $got $j $j+3]} { set ok 0 }
        }
    }
    list [lrange $got 0 1] $ok
}

# ---- The pixel limit -------------------------------------------------------

# Reads a file of w x h pixels in every way a script can (readWay: file,
# binary data, base64 data, a photo's read, a photo's put; each with
# -format fmt) with the limit one pixel below its size and at its size
# (or at pixels, for a reader that checks another size first):
# {messages under the limit} and {sizes at the limit}, each set sorted
# with its copies dropped.
proc limitEdges {fmt path {pixels ""}} {
    set data [readBinary $path]
    lassign [readPixels -file $path -format $fmt] w h
    if {$pixels eq ""} { set pixels [expr {$w * $h}] }
    set old [rastr::limit]
    set out {}
    try {
        foreach limit [list [expr {$pixels - 1}] $pixels] {
            rastr::limit $limit
            set r {}
            foreach how {file binary base64 read put} {
                set p [image create photo]
                lassign [readWay $how $data $path $p [list -format $fmt]] code msg
                if {!$code} {
                    set photo $msg
                    set msg "[image width $photo] x [image height $photo]"
                    if {$photo ne $p} { image delete $photo }
                }
                image delete $p
                lappend r $msg
            }
            lappend out [lsort -unique $r]
        }
    } finally {
        rastr::limit $old
    }
    return $out
}
# What limitEdges gives for a picture of w x h pixels.
proc limitEdgesExpected {w h} {
    set n [expr {$w * $h - 1}]
    list [list "image of $w x $h pixels is larger than the limit of $n pixels (rastr::limit)"] \
        [list "$w x $h"]
}

# Data of other formats, written by ImageMagick from a small picture, that
# a format's detection must leave alone: {name data ...}.
proc otherFormatSamples {skip} {
    set out {}
    if {![testConstraint convert]} { return $out }
    set src [tmpfile others.pam]
    writePamPixels [sceneImage 9 7 1] $src
    foreach coder {png gif bmp jpeg tiff ppm pgm tga pcx sgi sun ico xpm qoi jp2 j2k avif heic jxl webp} {
        if {$coder in $skip} continue
        set f [tmpfile others.$coder]
        if {![catch {magick $src $coder:$f}] && [file size $f] > 0} {
            lappend out $coder [readBinary $f]
        }
    }
    return $out
}
# The names of the samples a format's reader claims (inline data with
# -format, which runs only that format's match procedure).
proc claimedSamples {fmt samples} {
    set out {}
    foreach {name data} $samples {
        foreach d [list $data [binary encode base64 $data]] {
            if {![catch {image create photo -data $d -format $fmt} p]} {
                image delete $p
                lappend out $name
            } elseif {$p ne "couldn't recognize image data"} {
                lappend out "$name: $p"
            }
        }
    }
    lsort -unique $out
}
