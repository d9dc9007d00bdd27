// P: the PC takes the place of the module's memory and serves an image bit by
// bit on the clock that the target drives; the target's reset rewinds it.
#include "backside/backside.h"
#include "base/console.h"
#include "base/files.h"
#include "base/sizes.h"
#include "link/lines.h"
#include "platform/port.h"

#include <cstdint>
#include <cstdio>

namespace {

void fenk_write_bit(std::uint8_t bit)
{
    devlink::set_line(devlink::line::data_out, bit != 0);
    devlink::short_pause();
}

// The ACK line changes the data register as the port holds it, leaving
// lptbyte alone. The read serves as the test that the port still answers: a
// port that went away reads 0, and its clock line then reads high for ever.
void fenk_set_ack(std::uint8_t bit)
{
    const std::uint8_t data = tolp_inp(LPT_DATA);
    devlink::check_data_read_back(data, devlink::line::ack_led.mask);
    tolp_outp(LPT_DATA, devlink::with_line(data, devlink::line::ack_led, bit != 0));
    devlink::short_pause();
}

// The target's two lines, from one read of the status register: one look a
// pass, so that the looks come as close together as the port allows.
struct TargetLines {
    bool reset, clock;
};
TargetLines read_target_lines()
{
    const std::uint8_t status = tolp_inp(LPT_STATUS);
    return {devlink::line_level(status, devlink::line::target_reset),
            devlink::line_level(status, devlink::line::target_clock)};
}

std::uint8_t fenk_read_clk() { return devlink::read_line(devlink::line::target_clock) ? 1 : 0; }

// Made with the keyboard test, as both cost a system call: a device that is
// gone fails the run.
bool key_pressed()
{
    platform::Port* p = platform::port_current();
    if (!p) return false;
    devlink::check_port_answers(devlink::line::ack_led.mask);
    return p->key_hit();
}

// The keyboard test (isatty and poll, about 0.3 us, and the port's read-back)
// is made once in this many passes, after a rising edge, when the clock has
// a whole half period to go and no bit is due; without a target, once in four
// times as many passes all the same.
constexpr unsigned KEY_TEST_PASSES = 256;

}  // namespace

// The loop has no timestamps of the target's: a pass held up (preempted, an
// interrupt) for longer than a level of its clock can lose edges, and the
// target then holds shifted data. Each look is timed on the port's clock, and
// a ClockWatch tells whether the looks prove that none went unseen; the run
// stops as soon as they cannot.
//
// A pass is one read of the status register while the clock keeps its level.
// At a fall the bit goes on the line first, then the ACK follows the clock
// (a read and a write of the data register, which is also the test that the
// port still answers: one that went away reads 0).
backside::Served fenk_send_data(std::FILE* f1)
{
    using Verdict = backside::ClockWatch::Verdict;
    backside::Served served;
    int i = 0;
    long sent = 0;
    std::uint8_t clktran = 0;
    bool& target_seen = served.target_seen;  // a reset or a falling edge of the target's clock
    backside::ClockWatch& watch = served.watch;
    bool stop = false;
    unsigned passes = 0;
    int c = getc_unlocked(f1);
    if (c == EOF) {  // nothing to serve
        cprf("\r%ld sent\r", sent);
        served.target_seen = true;
        return served;
    }
    platform::Port& port = *platform::port_current();
    for (;;) {
        while (i < 8) {
            const std::uint64_t lo = port.clock_ns();
            const TargetLines target = read_target_lines();
            const std::uint64_t hi = port.clock_ns();
            bool rose = false;
            ++passes;
            if (target.reset) {
                watch.restart();
                target_seen = true;
                stdout_line("Reset!\n");
                std::rewind(f1);
                c = getc_unlocked(f1);
                sent = 0;
                fenk_write_bit(static_cast<std::uint8_t>(c & 1));
                i = 1;
                // The clock as it is now: a target that holds its clock low during
                // reset must get bit 0 on its first rising edge, not bit 1.
                clktran = fenk_read_clk();
            } else if (const std::uint8_t clk = target.clock ? 1 : 0; clk != clktran) {
                watch.look(lo, hi, true);
                clktran = clk;
                rose = clk == 1;
                if (!rose) {  // a falling edge: the next bit
                    target_seen = true;
                    fenk_write_bit(static_cast<std::uint8_t>((c >> i) & 1));
                    watch.bit_written(port.clock_ns());
                    ++i;
                }
                fenk_set_ack(clk);
                if ((served.verdict = watch.verdict(false)) != Verdict::sound) [[unlikely]] {
                    stop = true;
                    break;
                }
            } else {
                watch.look(lo, hi, false);
            }
            // Also while the target holds its reset, however long.
            if (passes >= KEY_TEST_PASSES && (rose || passes >= 4 * KEY_TEST_PASSES)) {
                passes = 0;
                if (key_pressed()) {
                    stop = true;
                    break;
                }
            }
        }
        i = 0;
        ++sent;
        if (sent % 50 == 0) {
            char line[64];
            int n = std::snprintf(line, sizeof line, "\r%ld (%ldK) sent\r", sent, sent / KILOBYTE);
            console_write(line, static_cast<std::size_t>(n));
        }
        c = getc_unlocked(f1);
        if (std::feof(f1) || std::ferror(f1)) break;  // 0xFF bytes are served like any other
        if (stop) break;
    }
    if (served.verdict == Verdict::sound) served.verdict = watch.verdict(true);
    if (target_seen) cprf("\r%ld sent\r", sent);  // else the one message is that nothing was sent
    return served;
}

namespace {

double us(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The message for looks that do not prove the target got what it was sent.
void report_unsound(const backside::Served& served)
{
    using Verdict = backside::ClockWatch::Verdict;
    const backside::ClockWatch& w = served.watch;
    const double half = us((w.half_low_ns() + w.half_high_ns()) / 2);
    switch (served.verdict) {
    case Verdict::edges_missed:
        cprf(
            "\r\nThe PC was held up for %.1f us between two looks at the target's clock, which changes every %.1f us:"
            " edges may have been missed and the target may hold wrong data!\r\n",
            us(w.longest_gap_ns()), half);
        break;
    case Verdict::bit_late:
        cprf(
            "\r\nA data bit came %.1f us after the target's clock fell, which changes every %.1f us: it may have come"
            " after the target read the line, and the target may hold wrong data!\r\n",
            us(w.latest_bit_ns()), half);
        break;
    case Verdict::clock_too_fast:
        cprf(
            "\r\nThe target's clock changes every %.1f us, as fast as the PC looks at it (a pass takes up to %.1f us):"
            " its edges cannot be told apart and the target may hold wrong data!\r\n",
            half, us(w.busiest_pass_ns()));
        break;
    case Verdict::sound: break;
    }
}

}  // namespace

int fenk_send_to_passthrough(const char* filename)
{
    std::FILE* f1 = base::open_read(filename);
    if (!f1) {
        report_open_failed(filename, errno);
        return -1;
    }
    const base::ByteCount fsize = fenk_filesize(f1);
    cprf("\r\n%s size is %ld bytes.\r\n", filename, static_cast<long>(fsize));
    if (!platform::port_open()) {
        std::fclose(f1);
        return -1;
    }
    outbase(devlink::line::power.mask);
    tolp_outp(LPT_CONTROL, devlink::line::write_enable.mask);
    platform::terminal_keys_begin();
    const backside::Served served = fenk_send_data(f1);
    platform::terminal_keys_end();
    const bool read_failed = std::ferror(f1) != 0;
    std::fclose(f1);
    if (read_failed) {
        cprf("\r\nReading %s failed, it was not sent whole!\r\n", filename);
        return -1;
    }
    if (served.verdict != backside::ClockWatch::Verdict::sound) {
        report_unsound(served);
        return -1;
    }
    if (!served.target_seen) {
        // The byte in progress counts as sent, so the count above is never 0.
        cprf("\r\nNo clock from the target: nothing was sent!\r\n");
        return -1;
    }
    cprf("\r\n");
    return 0;
}
