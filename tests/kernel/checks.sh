# The checks that the guest runs on the kernel's own parport, parport_pc,
# ppdev and lp drivers (busybox sh). Everything goes into /tmp/out, which the
# guest's /init sends to the host:
#   kernel/       what the kernel shows of its port, as tolp reads it
#   ppdev/, io/   the runs of steps.sh through /dev/parport0 and through
#                 direct I/O at 0x378, with their steps in *.steps/
#   faults/       the runs that must fail, one folder each
# The host compares all of it with its own runs and with what it expects.
. /steps.sh
TOLP=/bin/tolp
STEPS_TRACE=/dev/console  # where a guest that hangs was, on its console
STEPS_TIMES=/tmp/out/step-times  # the guest's clock, for the host's to be held against
out=/tmp/out
mkdir -p "$out/kernel" "$out/faults"

# Waits (at most 60 s) until file $1 holds text $2.
wait_for() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 6000 ] || return 1
        usleep 10000
    done
}

# A run in the background on port $1 in folder $2 (R of the whole module);
# the caller waits for its first kilobyte.
start_read() {
    mkdir -p "$2"
    (cd "$2" && TOLP_PORT=$1 $TOLP R held.bin >held.out 2>held.err </dev/null; echo $? >held.status) &
    wait_for "$2/held.err" "K Read OK"
}

# One failing run: its stdout, console and status in faults/NAME.
fault_run() {
    name=$1
    shift
    mkdir -p "$out/faults/$name"
    (cd "$out/faults/$name" && env "$@" >run.out 2>run.err </dev/null; echo $? >run.status)
}

# ---- what the kernel shows ----
k=$out/kernel
cat /proc/sys/dev/parport/parport0/base-addr >"$k/base-addr"
grep parport0 /proc/ioports | sed 's/^ *//' >"$k/ioports"
readlink -f /sys/class/ppdev/parport0 >"$k/ppdev-class"
ls /proc/sys/dev/parport/parport0/devices >"$k/devices-idle"

# ---- the runs compared with the host's ----
for form in ppdev io; do
    mkdir -p "$out/$form"
    cp /data/p.bin "$out/$form/"
done
TOLP_PORT=/dev/parport0 run_steps ppdev "$out/ppdev" "$out/ppdev.steps"
cp "$out/ppdev/test.bin" "$out/io/"
TOLP_PORT=0x378 run_steps io "$out/io" "$out/io.steps"

# ---- a second run while one holds the port, on both forms ----
for form in /dev/parport0 0x378; do
    f=$(echo "$form" | tr -d '/')
    start_read "$form" "$out/faults/held-$f"
    ls /proc/sys/dev/parport/parport0/devices >"$k/devices-during-$f"
    fault_run "second-$f" TOLP_PORT=$form $TOLP I
    rmmod ppdev 2>/dev/null
    echo $? >"$out/faults/held-$f/rmmod.status"
    wait
done

# ---- lp registered on the port ----
insmod /lib/modules/lp.ko
ls /proc/sys/dev/parport/parport0/devices >"$k/devices-with-lp"
fault_run lp-ppdev TOLP_PORT=/dev/parport0 $TOLP I
fault_run lp-io TOLP_PORT=0x378 $TOLP I
rmmod lp

# ---- errno of the kernel's refusals ----
fault_run no-device TOLP_PORT=/dev/parport3 $TOLP I
fault_run not-ppdev TOLP_PORT=/dev/null $TOLP I
fault_run no-port-at-base TOLP_PORT=0x278 $TOLP I

# ---- a user without the rights: ppdev's node is root's, ioperm needs CAP_SYS_RAWIO ----
for form in /dev/parport0 0x378; do
    d=$out/faults/nobody-$(echo "$form" | tr -d '/')
    mkdir -p "$d"
    chmod 777 "$d"
    su -s /bin/sh nobody -c "cd $d && TOLP_PORT=$form $TOLP I >run.out 2>run.err </dev/null; echo \$? >run.status"
done

# ---- the port unbound from its driver in the middle of R ----
mkdir -p "$out/faults/unbound"
(cd "$out/faults/unbound" && TOLP_PORT=/dev/parport0 $TOLP R gone.bin >run.out 2>run.err </dev/null; echo $? >run.status) &
wait_for "$out/faults/unbound/run.err" "K Read OK"
echo 00:00 >/sys/bus/pnp/drivers/parport_pc/unbind
wait
ls /dev >"$out/faults/unbound/dev-after"
dmesg >"$out/dmesg"
