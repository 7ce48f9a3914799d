#!/bin/bash
# Builds the fuzz targets (fuzz/, clang + libFuzzer + ASan + UBSan) and runs
# each for a given time, side by side on the machine's cores, under a
# private Xvfb. New crashes, leaks and hangs are kept as regression inputs
# in tests/regress/ (tests/hostile.test replays them in the ordinary suite).
#
#   tools/fuzz.sh [-t SECONDS] [-j JOBS] [-c] [-m] [-s] [TARGET ...]
#
#   -t  seconds per target (default 600)
#   -j  targets at once (default: the number of cores)
#   -c  only the core targets (<format>_core, <format>_write: no Tk, no X)
#   -m  minimise each target's corpus after its run (libFuzzer -merge)
#   -s  smoke run: exit 1 when any target found anything
#   TARGET  targets to run (default: every target that was built): a format
#       name is its integration target (the whole of Tk), <format>_core its
#       reader's core, <format>_write its writer's round trip
#
# The build runs RASTR_FUZZ_JOBS compile jobs (default: the cores, at most
# 8), so that it leaves room on a machine others share.
#
# Readers run with the libFuzzer dictionary of their format,
# fuzz/dict/<format>.dict, when there is one (its magic numbers, chunk
# names and keywords); writer targets build their input themselves and
# need none.
#
# The corpus of each target grows in build-fuzz/corpus/<format> and is kept
# between runs; logs and libFuzzer's artifacts go to build-fuzz/runs/. A
# summary line per target (executions, seconds, findings) is printed at the
# end and appended to build-fuzz/runs/summary.txt.
set -u
# All of it in one function, parsed before it runs: editing this file
# while targets run cannot change what the running script does.
main() {
    cd "$(dirname "$0")/.."
    root=$PWD
    seconds=600
    jobs=$(nproc)
    coreOnly=
    minimise=
    smoke=
    while getopts t:j:cms opt; do
        case $opt in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        c) coreOnly=1 ;;
        m) minimise=1 ;;
        s) smoke=1 ;;
        *) echo "usage: $0 [-t SECONDS] [-j JOBS] [-c] [-m] [-s] [TARGET ...]" >&2; exit 2 ;;
        esac
    done
    shift $((OPTIND - 1))

    build=$root/build-fuzz
    local cores
    cores=$(nproc)
    export RASTR_FUZZ_JOBS=${RASTR_FUZZ_JOBS:-$((cores < 8 ? cores : 8))}
    cmake -S fuzz -B "$build" >/dev/null || exit 1
    cmake --build "$build" -j "$RASTR_FUZZ_JOBS" >"$build/build.log" 2>&1 || {
        tail -30 "$build/build.log" >&2
        exit 1
    }
    if [ $# -gt 0 ]; then
        formats="$*"
    else
        formats=$(cat "$build/formats.txt")
    fi
    if [ -n "$coreOnly" ]; then
        formats=$(for f in $formats; do case $f in *_core|*_write) echo "$f" ;; esac; done)
    fi

    # A private X server for Tk.
    if [ -z "${DISPLAY:-}" ]; then
        fifo=$(mktemp -u /tmp/rastr-fuzz-xvfb.XXXXXX)
        mkfifo "$fifo"
        Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$fifo" >/dev/null 2>&1 &
        xpid=$!
        read -r num <"$fifo"
        rm -f "$fifo"
        [ -n "$num" ] || { echo "fuzz.sh: could not start Xvfb" >&2; exit 1; }
        export DISPLAY=":$num"
    fi
    # Stopping the script stops every target (each prints its final stats).
    workers=
    stop() {
        if [ -n "$workers" ]; then
            kill $workers 2>/dev/null
            wait $workers 2>/dev/null
        fi
        [ -n "${xpid:-}" ] && kill $xpid 2>/dev/null
    }
    trap 'stop; exit 1' TERM INT
    trap stop EXIT
    export TCLLIBPATH=$build/rastr/lib

    # Seeds: generated once; our writers add theirs when the plug-ins load.
    if [ ! -d "$build/seeds" ]; then
        RASTR_LIB=$root/build/lib bash fuzz/seeds.sh "$build/seeds" >/dev/null
    fi

    # Every sanitizer report is fatal. Allocation may fail (as on a machine
    # with less memory) instead of aborting: Tcl_AttemptAlloc and Tk's photo
    # buffer must cope with that, and a plain allocation that cannot is a
    # finding. One allocation is capped well below the RSS limit, so that a
    # header that promises gigabytes is refused the way a small machine
    # refuses it, and targets running side by side stay within memory.
    export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1:handle_abort=1:symbolize=1
    export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp
    mkdir -p "$build/runs" tests/regress

    run_target() {	# one format for $seconds, restarted after each finding
        local fmt=$1 exe=$build/fuzz-$fmt
        child= stopping=
        trap 'stopping=1; [ -n "$child" ] && kill -INT $child' TERM INT
        # Seeds are by format: png_core and png_write start from png's.
        local seedFmt=${fmt%_core}
        seedFmt=${seedFmt%_write}
        [ "$seedFmt" != pdf ] || seedFmt=ps
        local dict=() dictFmt=${fmt%_core}
        [ "$dictFmt" != pixmap ] || dictFmt=xpm
        if [ "${fmt%_write}" = "$fmt" ] && [ -f "$root/fuzz/dict/$dictFmt.dict" ]; then
            dict=("-dict=$root/fuzz/dict/$dictFmt.dict")
        fi
        mkdir -p "$build/seeds/$seedFmt"
        local corpus=$build/corpus/$fmt art=$build/runs/$fmt
        mkdir -p "$corpus" "$art"
        local deadline=$(($(date +%s) + seconds)) execs=0 findings=0 rounds=0 repeats=0 peak=0
        local log=$build/runs/$fmt.log
        : >"$log"
        while :; do
            local left=$((deadline - $(date +%s)))
            [ $left -gt 5 ] || break
            rounds=$((rounds + 1))
            [ $rounds -le 30 ] || break
            local mark
            mark=$(wc -l <"$log")
            "$exe" -max_total_time=$left -timeout=20 -rss_limit_mb=3072 -malloc_limit_mb=2048 \
                -max_len=16384 -print_final_stats=1 -artifact_prefix="$art/" "${dict[@]}" \
                "$corpus" "$build/seeds/$seedFmt" >>"$log" 2>&1 &
            child=$!
            while kill -0 $child 2>/dev/null; do
                wait $child
            done
            child=
            local part n
            part=$(tail -n +$((mark + 1)) "$log")
            n=$(grep -a 'stat::number_of_executed_units' <<<"$part" | tail -1 | awk '{print $2}')
            execs=$((execs + ${n:-0}))
            n=$(grep -a 'stat::peak_rss_mb' <<<"$part" | tail -1 | awk '{print $2}')
            [ "${n:-0}" -le "$peak" ] || peak=$n
            # What libFuzzer found: the first input of each kind of report
            # (its SUMMARY line without addresses) becomes a regression input;
            # later ones of the same kind stay in the run folder.
            local found=0 sig
            sig=$(grep -a -m1 'SUMMARY:' <<<"$part" | sed 's/0x[0-9a-f]*//g; s/(BuildId: [0-9a-f]*)//g; s/==[0-9]*==//g')
            for f in "$art"/crash-* "$art"/leak-* "$art"/timeout-* "$art"/oom-*; do
                [ -e "$f" ] || continue
                local kind=${f##*/}
                kind=${kind%%-*}
                local sum
                sum=$(sha1sum "$f" | cut -c1-12)
                found=1
                findings=$((findings + 1))
                if grep -qxF -- "$kind $sig" "$art/seen" 2>/dev/null; then
                    mv "$f" "$art/again-$kind-$sum"
                    echo "$fmt: $kind again ($sig)" >>"$log"
                    repeats=$((repeats + 1))
                else
                    echo "$kind $sig" >>"$art/seen"
                    mv "$f" "tests/regress/$fmt-$kind-$sum.bin"
                    echo "$fmt: $kind kept as tests/regress/$fmt-$kind-$sum.bin" >>"$log"
                fi
            done
            # A run that ended without a finding and before its time is done
            # (e.g. the plug-in did not load) is not repeated, nor one that keeps
            # running into faults already kept.
            if [ $found = 0 ] || [ -n "$stopping" ] || [ $repeats -ge 5 ]; then
                break
            fi
            echo "=== restart after a finding" >>"$log"
        done
        local spent=$((seconds - (deadline - $(date +%s))))
        [ $spent -le $seconds ] || spent=$seconds
        local cov
        cov=$(grep -a -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
        if [ -n "$minimise" ] && [ -z "$stopping" ]; then
            local merged=$build/corpus/$fmt.merged
            rm -rf "$merged"
            mkdir -p "$merged"
            if "$exe" -merge=1 -timeout=20 -rss_limit_mb=3072 -max_len=16384 \
                    "$merged" "$corpus" >>"$log" 2>&1; then
                rm -rf "$corpus"
                mv "$merged" "$corpus"
            else
                rm -rf "$merged"
            fi
        fi
        local rate=0
        [ $spent -le 0 ] || rate=$((execs / spent))
        echo "$fmt: $execs executions in ${spent}s ($rate/s), coverage ${cov:-0}, $findings findings, peak RSS ${peak} MB, corpus $(ls "$corpus" | wc -l) files"
    }

    summary=$build/runs/summary.txt
    echo "== $(date -u '+%Y-%m-%d %H:%M') ${seconds}s per target, $jobs at once" >>"$summary"
    running=0
    for fmt in $formats; do
        if [ ! -x "$build/fuzz-$fmt" ]; then
            echo "$fmt: no target" | tee -a "$summary"
            continue
        fi
        run_target "$fmt" >>"$summary.$fmt" &
        workers="$workers $!"
        running=$((running + 1))
        while [ $running -ge "$jobs" ]; do
            wait -n $workers 2>/dev/null
            running=0
            for w in $workers; do
                if kill -0 $w 2>/dev/null; then running=$((running + 1)); fi
            done
        done
    done
    # (Not a bare wait: the X server is a child too.)
    wait $workers
    status=0
    for fmt in $formats; do
        if [ -f "$summary.$fmt" ]; then
            if ! grep -q ", 0 findings," "$summary.$fmt"; then status=1; fi
            cat "$summary.$fmt" | tee -a "$summary"
            rm -f "$summary.$fmt"
        fi
    done
    if [ -n "$smoke" ] && [ $status != 0 ]; then
        echo "fuzz.sh: findings in the smoke run (see tests/regress/ and $build/runs/)" >&2
        return 1
    fi
    return 0
}
main "$@"
exit $?
