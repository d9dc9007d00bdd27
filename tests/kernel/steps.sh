# The runs that the guest makes on the kernel's port and the host makes on the
# simulator, in the same order on one module, so that their outputs can be
# compared byte for byte. Sourced by the guest's checks (busybox sh) and by the
# host's side of the test (bash); $TOLP is the program.
#
#   run_steps FORM WORK STEPS   runs FORM's commands in folder WORK, each
#                               one's stdout, console and status into STEPS;
#                               with STEPS_TIMES set, a line "FORM/STEP start
#                               SECONDS" and one "... end SECONDS" for each
#                               step there, on the clock of /proc/uptime
#
# FORM ppdev: every device command but P; FORM io: those that direct I/O
# serves; FORM target: P, the last run of a boot, so that what the target
# received is what the module keeps (the guest's simulator lives as long as
# QEMU, and its target, powered by the module, starts afresh at each
# power-up).

steps_ppdev="I|MT|W test.bin|R r.bin|DIR|RR rr.bin 4096|TEST"
steps_io="I|W test.bin|R r.bin"
steps_target="P p.bin"

run_steps() {
    # Names of their own: a sourced function shares the caller's variables.
    rs_form=$1 rs_work=$2 rs_steps=$3
    mkdir -p "$rs_work" "$rs_steps"
    eval "rs_list=\$steps_$rs_form"
    rs_n=0
    rs_old_ifs=$IFS
    IFS='|'
    for rs_step in $rs_list; do
        IFS=$rs_old_ifs
        rs_n=$((rs_n + 1))
        rs_name=$(printf '%02d-%s' "$rs_n" "${rs_step%% *}")
        [ -z "${STEPS_TRACE:-}" ] || echo "$rs_form: $rs_step" >"$STEPS_TRACE"
        [ -z "${STEPS_TIMES:-}" ] || echo "$rs_form/$rs_name start $(cut -d ' ' -f 1 /proc/uptime)" >>"$STEPS_TIMES"
        # shellcheck disable=SC2086 # a step is words
        (cd "$rs_work" && $TOLP $rs_step >"$rs_steps/$rs_name.out" 2>"$rs_steps/$rs_name.err" </dev/null)
        echo $? >"$rs_steps/$rs_name.status"
        [ -z "${STEPS_TIMES:-}" ] || echo "$rs_form/$rs_name end $(cut -d ' ' -f 1 /proc/uptime)" >>"$STEPS_TIMES"
        IFS='|'
    done
    IFS=$rs_old_ifs
}
