# Runs the tcltest file named on the command line and exits with 1 when a
# case failed (or the file itself could not be run), else 0.
package require tcltest
set ::rasFailed 0
proc tcltest::cleanupTestsHook {} {
    variable numTests
    if {$numTests(Failed) > 0} { set ::rasFailed 1 }
}
# With Tk loaded, tcltest's cleanupTests exits by itself: make every exit
# carry the verdict.
rename exit ::rasRealExit
proc exit {{code 0}} {
    if {$code == 0 && $::rasFailed} { set code 1 }
    if {[info exists ::rasTmp]} { catch {file delete -force $::rasTmp} }
    ::rasRealExit $code
}
tcltest::configure -verbose {error skip} -singleproc 1
if {[catch {source [lindex $argv 0]} msg opts]} {
    puts stderr "error in [lindex $argv 0]: [dict get $opts -errorinfo]"
    exit 1
}
exit $::rasFailed
