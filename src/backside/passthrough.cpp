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

std::uint8_t fenk_read_rst() { return devlink::read_line(devlink::line::target_reset) ? 1 : 0; }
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

// The keyboard test (isatty and poll, about 1.3 us) is made once in this many
// passes, not on each: a pass costs about five port accesses, so a key still
// answers within a few milliseconds even on a port at ISA speed (at most four
// times this many passes without a target).
constexpr unsigned KEY_TEST_PASSES = 256;

}  // namespace

// The loop polls the target's clock without timestamps of its own: a pass
// held up (preempted, an interrupt) for longer than a level of that clock can
// lose both of its edges, and the target then holds shifted data. Each pass is
// timestamped on the port's clock; the clock's half period is measured from
// the edges the passes see.
class PassClock {
public:
    explicit PassClock(platform::Port& port) : port_(port), last_pass_(port.clock_ns()) {}
    // A new pass; false when it comes later after the last than a half period.
    bool pass()
    {
        const std::uint64_t now = port_.clock_ns();
        gap_ = now - last_pass_;
        last_pass_ = now;
        return gap_ <= shortest_half_;
    }
    void edge()
    {
        if (last_edge_ != 0 && last_pass_ - last_edge_ < shortest_half_) shortest_half_ = last_pass_ - last_edge_;
        last_edge_ = last_pass_;
    }
    void reset() { last_edge_ = 0; }  // the target's clock rests low in its reset
    std::uint64_t gap() const { return gap_; }
    std::uint64_t shortest_half() const { return shortest_half_; }

private:
    platform::Port& port_;
    std::uint64_t last_pass_;
    std::uint64_t gap_ = 0;
    std::uint64_t last_edge_ = 0;
    std::uint64_t shortest_half_ = UINT64_MAX;  // none seen yet
};

Served fenk_send_data(std::FILE* f1)
{
    Served served;
    int i = 0;
    long sent = 0;
    std::uint8_t clktran = 0;
    bool& target_seen = served.target_seen;  // a reset or a falling edge of the target's clock
    bool key = false;
    unsigned passes = 0;
    int c = getc_unlocked(f1);
    if (c == EOF) {  // nothing to serve
        cprf("\r%ld sent\r", sent);
        served.target_seen = true;
        return served;
    }
    PassClock timing(*platform::port_current());
    for (;;) {
        while (i < 8) {
            if (!timing.pass()) [[unlikely]] {
                served.edges_may_be_missed = true;
                served.gap_ns = timing.gap();
                served.half_period_ns = timing.shortest_half();
                key = true;  // ends the serving as a key does
                break;
            }
            if (fenk_read_rst()) {
                timing.reset();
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
            }
            // One clock sample a pass serves both the edge test and the ACK: a
            // second, fresh sample would swallow every falling edge that comes
            // between the two reads, and the target would get shifted data.
            const std::uint8_t clk = fenk_read_clk();
            if (clk != clktran) timing.edge();
            const bool fell = clk == 0 && clktran == 1;
            if (fell) {
                target_seen = true;
                fenk_write_bit(static_cast<std::uint8_t>((c >> i) & 1));
                ++i;
            }
            clktran = clk;
            fenk_set_ack(clktran);
            // The keyboard test right after a falling edge, when the clock has a
            // whole half period to go: its cost never hides an edge. Without
            // edges (no target) it comes every few passes all the same.
            if (++passes >= KEY_TEST_PASSES && (fell || passes >= 4 * KEY_TEST_PASSES)) {
                passes = 0;
                if (key_pressed()) {
                    key = true;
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
        if (key) break;
    }
    if (target_seen) cprf("\r%ld sent\r", sent);  // else the one message is that nothing was sent
    return served;
}

int fenk_send_to_passthrough(const char* filename)
{
    std::FILE* f1 = base::open_read(filename);
    if (!f1) {
        cprf("\r\n%s open for read failed!\r\n", filename);
        return -1;
    }
    const ByteCount fsize = fenk_filesize(f1);
    cprf("\r\n%s size is %ld bytes.\r\n", filename, static_cast<long>(fsize));
    if (!platform::port_open()) {
        std::fclose(f1);
        return -1;
    }
    outbase(devlink::line::power.mask);
    tolp_outp(LPT_CONTROL, devlink::line::write_enable.mask);
    platform::terminal_keys_begin();
    const Served served = fenk_send_data(f1);
    platform::terminal_keys_end();
    const bool read_failed = std::ferror(f1) != 0;
    std::fclose(f1);
    if (read_failed) {
        cprf("\r\nReading %s failed, it was not sent whole!\r\n", filename);
        return -1;
    }
    if (served.edges_may_be_missed) {
        cprf(
            "\r\nThe PC was held up for %llu us between two looks at the target's clock, which changes every %llu us:"
            " edges may have been missed and the target may hold wrong data!\r\n",
            static_cast<unsigned long long>(served.gap_ns / 1000),
            static_cast<unsigned long long>(served.half_period_ns / 1000));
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
