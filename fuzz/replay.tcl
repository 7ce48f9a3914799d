# Replays inputs the way the fuzz targets read them, in an ordinary tclsh
# against an ordinary build, and prints what each read gave:
#
#   TCLLIBPATH=build/lib tclsh fuzz/replay.tcl FORMAT FILE ...
#
# (DISPLAY must name an X server.) Each line is the read, then "ok WxH" or
# "error MESSAGE". A crash or a hang here is the fault the target found.
package require Tk
wm withdraw .
lassign $argv fmt
package require rastr::$fmt

# The -format values of the target (fuzz/target.cpp).
proc variants {fmt} {
    switch -- $fmt {
        gif { return {gif {gif -index 1} {gif 2}} }
        tiff { return {tiff {tiff -index 1}} }
        png { return {png {png -gamma 2.2 -alpha 0.5} {png -matte 0}} }
        jpeg { return {jpeg {jpeg -fast 1 -grayscale 1}} }
        ppm { return {ppm {ppm -gamma 2.2 -min 10 -max 1000} {ppm -scanorder BottomUp -verbose 1}} }
        raw { return {raw {raw -useheader 0 -width 7 -height 5 -nchan 3 -pixeltype short}
            {raw -useheader 0 -width 3 -height 4 -nchan 1 -pixeltype float -byteorder intel -scanorder BottomUp}
            {raw -gamma 2.0 -min 1 -max 100 -verbose 1}} }
        ico { return {ico {ico -index 1}} }
        dted { return {dted {dted -nchan 3 -gamma 2.0 -min -10 -max 500} {dted -nomap 1 -verbose 1}} }
        xbm - xpm { return [list $fmt] }
        tga - sun - sgi - pcx { return [list $fmt "$fmt -matte 0 -verbose 1"] }
        default { return [list $fmt $fmt] }
    }
}

proc show {what script} {
    if {[catch {uplevel 1 $script} r]} {
        puts "$what: error $r"
    } else {
        puts "$what: ok [image width $r]x[image height $r]"
        image delete $r
    }
}

foreach file [lrange $argv 1 end] {
    puts "== $file"
    set f [open $file rb]; set data [read $f]; close $f
    if {$fmt eq "pixmap"} {
        show pixmap { image create pixmap -data $data }
        continue
    }
    set i 0
    foreach v [variants $fmt] {
        if {$i % 2} {
            show "-data base64 {$v}" { image create photo -data [binary encode base64 $data] -format $v }
        } else {
            show "-data {$v}" { image create photo -data $data -format $v }
        }
        incr i
    }
    show "-file" { image create photo -file $file -format [lindex [variants $fmt] 0] }
    show "read -from 1 2 6 5 -to 3 1" {
        set p [image create photo]
        catch {$p read $file -format [lindex [variants $fmt] end] -from 1 2 6 5 -to 3 1} m
        puts "  read: $m"
        set p
    }
}
exit
