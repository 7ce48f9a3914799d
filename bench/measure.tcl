# One measurement in a process of its own, run by bench.py:
#
#   tclsh measure.tcl PACKAGES OP FORMAT OUTDIR FILE ?FILE ...?
#
# PACKAGES: packages to load first ({} for Tk's own formats only; benchfloor
# for the floor). OP: file, binary, base64 (reads through image create photo
# -file, -data with the file's bytes, -data with its base64 text in lines of
# 72 characters, or with base64-76 in MIME's lines of 76), read (photo
# read of the file into an empty photo), write
# (photo write to OUTDIR), data (photo data), floor (benchfloor::load, untimed,
# then benchfloor::put: one put from memory; FORMAT
# is then "WIDTH HEIGHT"), floorfile (the same, but benchfloor::readput: one
# read of the file and one put). Only the operation itself is timed; the files are
# read, encoded or loaded into photos beforehand. Prints "usec N".
package require Tk
wm withdraw .
lassign $argv packages op format outdir
set files [lrange $argv 4 end]
foreach p $packages {
    if {$p eq "benchfloor"} {
	load $::env(RAS_BENCH_FLOOR) Benchfloor
    } else {
	package require $p
    }
}
set text [expr {[lindex $format 0] in {xbm xpm}}]

proc slurp {f binary} {
    set ch [open $f rb]
    if {!$binary} { fconfigure $ch -encoding iso8859-1 -translation lf }
    set d [read $ch]
    close $ch
    return $d
}

set inputs {}
switch -- $op {
    binary { foreach f $files { lappend inputs [slurp $f [expr {!$::text}]] } }
    base64 { foreach f $files { lappend inputs [binary encode base64 -maxlen 72 [slurp $f 1]] } }
    base64-76 { foreach f $files { lappend inputs [binary encode base64 -maxlen 76 [slurp $f 1]] } }
    write - data {
	# read with the format's name alone: the write options may not apply
	foreach f $files { lappend inputs [image create photo -file $f -format [lindex $format 0]] }
    }
}

set i 0
switch -- $op {
    file {
	set t0 [clock microseconds]
	foreach f $files { image delete [image create photo -file $f -format $format] }
	set t1 [clock microseconds]
    }
    read {
	# into an empty photo, which the reader grows itself (image create
	# photo -file sizes the photo before its reader runs)
	set t0 [clock microseconds]
	foreach f $files {
	    set p [image create photo]
	    $p read $f -format $format
	    image delete $p
	}
	set t1 [clock microseconds]
    }
    binary - base64 - base64-76 {
	set t0 [clock microseconds]
	foreach d $inputs { image delete [image create photo -data $d -format $format] }
	set t1 [clock microseconds]
    }
    write {
	set t0 [clock microseconds]
	foreach p $inputs { $p write [file join $outdir out[incr i]] -format $format }
	set t1 [clock microseconds]
    }
    data {
	set t0 [clock microseconds]
	foreach p $inputs { set d [$p data -format $format] }
	set t1 [clock microseconds]
    }
    floor - floorfile {
	# one put from memory: the files are read before the clock starts;
	# floorfile reads each once more, in the clock, before its put
	lassign $format w h
	foreach f $files { benchfloor::load $f $w $h }
	set put [expr {$op eq "floor" ? "benchfloor::put" : "benchfloor::readput"}]
	set t0 [clock microseconds]
	foreach f $files {
	    set p [image create photo]
	    $put $p
	    image delete $p
	}
	set t1 [clock microseconds]
    }
    idle {
	set t0 [set t1 [clock microseconds]]
    }
}
puts "usec [expr {$t1 - $t0}]"
exit 0
