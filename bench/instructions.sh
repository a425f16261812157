#!/usr/bin/env bash
# Instructions per question of the solver benchmark's question cases, counted by callgrind (or by
# `perf stat` with -t perf, where the machine has the counter), for one bench_solver binary, or for
# two and the second's count divided by the first's.
#
#   bench/instructions.sh [-n EXTRA] [-c CASES] [-w WORKERS] [-t callgrind|perf] BENCH_SOLVER [BENCH_SOLVER_2]
#
# Each case runs in the bench's own process (QUOR_BENCH_IN_PROCESS=1) on one worker (-w, default 1)
# twice: with one timed question and with 1 + EXTRA (default 4; QUOR_BENCH_ASKS). The difference
# divided by EXTRA is one question with its teardown: the loading and the untimed first question
# fall out. CASES is a space-separated list of case names (default: the five below). On one worker
# two runs of one binary agree to within 0.15 % under callgrind, mostly to 0.05 % (the order in
# which the worker and the asking thread meet moves the allocator's slow paths; now and then a run
# of the all-pairs case differs by 0.4 %): a change of 1 % shows, one of 0.3 % wants a second run
# (or a larger EXTRA). The workers' idle spinning is counted; on one worker under callgrind it is a
# few thousand instructions, with more workers it depends on timing. The whole set of cases takes
# about three minutes for two binaries.
set -euo pipefail
shopt -s inherit_errexit

extra=4
workers=1
tool=callgrind
cases="Quor_AncestorOneSource Quor_AncestorOneSourceLeft Quor_Join Quor_AncestorAllPairs Quor_LeftRecursiveReach"

usage() {
    grep -m1 '^#   bench/instructions.sh' "$0" | sed 's/^# *//' >&2
    exit 2
}

while getopts "n:c:w:t:h" option; do
    case "$option" in
        n) extra="$OPTARG" ;;
        c) cases="$OPTARG" ;;
        w) workers="$OPTARG" ;;
        t) tool="$OPTARG" ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
[[ "$extra" =~ ^[1-9][0-9]*$ ]] || usage
for binary in "$@"; do
    [ -x "$binary" ] || { echo "instructions: $binary is not an executable" >&2; exit 1; }
done

case "$tool" in
    callgrind)
        command -v valgrind > /dev/null || { echo "instructions: valgrind is missing (make deps-bench)" >&2; exit 1; } ;;
    perf)
        command -v perf > /dev/null || { echo "instructions: perf is missing" >&2; exit 1; } ;;
    *) usage ;;
esac

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The instructions of one run of a case with the given number of timed questions.
count() {
    local binary="$1" case="$2" asks="$3" log="$scratch/log"
    local settings=(QUOR_BENCH_IN_PROCESS=1 QUOR_BENCH_ASKS="$asks" QUOR_BENCH_WORKERS="$workers")
    local run=("$binary" "--benchmark_filter=^$case/")
    if [ "$tool" = callgrind ]; then
        env "${settings[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "${run[@]}" > "$log" 2>&1 || true
    else
        env "${settings[@]}" perf stat -x, -e instructions:u -o "$scratch/perf" -- "${run[@]}" > "$log" 2>&1 || true
    fi
    if grep -q "ERROR OCCURRED" "$log" || ! grep -q "^$case/" "$log"; then
        echo "instructions: $case did not run in $binary:" >&2
        cat "$log" >&2
        exit 1
    fi
    local n
    if [ "$tool" = callgrind ]; then
        n="$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$log" | tail -1)"
    else
        n="$(grep 'instructions' "$scratch/perf" | cut -d, -f1)"
    fi
    [[ "$n" =~ ^[0-9]+$ ]] || { echo "instructions: no count for $case ($tool says: ${n:-nothing})" >&2; exit 1; }
    echo "$n"
}

# Instructions per question of a case: the difference of two runs, over the extra questions.
perQuestion() {
    local one more
    one="$(count "$1" "$2" 1)"
    more="$(count "$1" "$2" $((1 + extra)))"
    echo $(((more - one) / extra))
}

if [ $# -eq 1 ]; then
    printf '%-28s %16s\n' case "per question"
else
    printf '%-28s %16s %16s %8s\n' case "first" "second" "ratio"
fi
for case in $cases; do
    a="$(perQuestion "$1" "$case")"
    if [ $# -eq 1 ]; then
        printf '%-28s %16d\n' "$case" "$a"
    else
        b="$(perQuestion "$2" "$case")"
        printf '%-28s %16d %16d %8s\n' "$case" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')"
    fi
done
