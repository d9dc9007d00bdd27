#include "link/bus.h"

#include "base/console.h"

#include "link/lines.h"
#include "platform/port.h"

#include <algorithm>
#include <cstring>

// The line map, in the global functions of the module's protocol as well.
using devlink::PortLine;
using devlink::PortRegister;
namespace line = devlink::line;

namespace {

std::uint64_t later(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

// Marks measured on another port mean nothing on this one.
[[gnu::cold, gnu::noinline]] void forget_marks()
{
    devlink::bus().at = devlink::BusMarks{};
    devlink::bus().at.port = platform::port_generation();
}

// The port a bus operation goes through, looked up once for a bit or a byte
// (it cannot change inside one); marks of another port are forgotten. Every
// operation begins with a data change that waits for no mark, so fresh marks
// hold nothing back.
platform::Port* bus_port()
{
    platform::Port* p = devlink::current_port();
    if (devlink::bus().at.port != platform::port_generation()) [[unlikely]]
        forget_marks();
    return p;
}

using Port = platform::Port;

// A line change that lands no earlier than `not_before`, marked with the time
// it landed and held for the extra delay of TOLP_BIT_DELAY_US. The line is a
// template argument: known when compiled, it costs no loads.
template <const PortLine& l>
[[gnu::always_inline]] inline void change(Port* p, bool level, std::uint64_t not_before, std::uint64_t& mark)
{
    mark = devlink::set_line_at<l>(p, level, not_before);
    devlink::line_delay();
}

// A data change while the clock is low waits until the clock's fall has
// reached the chips (its fall time, up to tF): before it, a chip still sees
// the clock high and takes the change for a START or a STOP. On a slow port
// the access itself is longer.
std::uint64_t clock_has_fallen()
{
    return devlink::bus().timing.clock_fall_ns ? devlink::bus().at.clock_fell + devlink::bus().timing.clock_fall_ns : 0;
}

// Every change of the host's data line, at its time and marked. A line the
// host pulls low is low from then on; a release leaves it as it was until the
// clock's next pulse tells (line_high).
void data_change(Port* p, bool released, std::uint64_t not_before)
{
    change<line::data_out>(p, released, not_before, devlink::bus().at.data_changed);
    if (!released) devlink::bus().at.line_high = false;
}

void data_low(Port* p) { data_change(p, false, clock_has_fallen()); }
void data_release(Port* p) { data_change(p, true, clock_has_fallen()); }

// The clock rises once it has been low long enough and the data line is set
// up for the chips. A line held low, or high since the clock's last pulse, is
// set up tSU:DAT after the host's last change. A line that rose in this low
// phase is set up only once its rise has reached the chips (chip_rise_ns):
// after a release of the host's, and after a chip's own release of a bit it
// drove, which comes up to its tAA after the fall. A rise the chips saw with
// the clock high would be a STOP to them. A chip that sends the bit needs no
// setup of it, only the rise to have passed.
std::uint64_t rise_not_before(bool rose, bool chip_receives = true)
{
    const devlink::BusState& b = devlink::bus();
    const std::uint64_t low_done = b.at.clock_fell + b.timing.low_ns;
    if (!rose) return later(low_done, b.at.data_changed + b.steady_setup_ns);
    if (!chip_receives) {
        const std::uint64_t t = later(low_done, b.at.data_changed + b.chip_rise_ns);
        return b.at.chip_drives ? later(t, b.at.clock_fell + b.timing.chip_valid_ns + b.chip_rise_ns) : t;
    }
    const std::uint64_t t = later(low_done, b.at.data_changed + b.timing.data_setup_ns);
    return b.at.chip_drives ? later(t, b.at.clock_fell + b.chip_released_ns) : t;
}

// The clock high for a START or a STOP: as for a line that rose.
void clock_high(Port* p)
{
    change<line::clock>(p, true, rise_not_before(true), devlink::bus().at.clock_rose);
    devlink::bus().at.chip_drives = false;
    devlink::bus().at.line_high = false;
}

void clock_low(Port* p)
{
    std::uint64_t not_before = devlink::bus().at.clock_rose + devlink::bus().timing.high_ns;
    if (devlink::bus().at.data_changed > devlink::bus().at.clock_rose)  // a START (or STOP) in this clock pulse
        not_before = later(not_before, devlink::bus().at.data_changed + devlink::bus().timing.start_hold_ns);
    change<line::clock>(p, false, not_before, devlink::bus().at.clock_fell);
}

// The clock pulse of a bit (no START or STOP inside it), in one go; `high`
// is the data line's level in it.
[[gnu::always_inline]] inline void clock_pulse(Port* p, bool rose, bool high, bool chip_receives)
{
    devlink::pulse_line_at<line::clock>(p, rise_not_before(rose, chip_receives), devlink::bus().timing.high_ns,
                                        devlink::bus().at.clock_rose, devlink::bus().at.clock_fell);
    devlink::bus().at.line_high = high;
}

// A bit the host sends. Inside a byte, a bit at the level of the one before
// (`as_before`) writes nothing: the line is already there, set up since the
// bit before's change (a write that changes nothing costs a port access).
// Without a floor (none) the accesses are all the timing there is, and each
// is made.
void write_bit(Port* p, std::uint8_t bit, bool as_before = false)
{
    const bool released = bit != 0;
    const bool rose = released && !devlink::bus().at.line_high;
    if (!as_before || devlink::bus().timing.no_floor) data_change(p, released, clock_has_fallen());
    // The released line rises through its pull-up before the clock does:
    // held by the profile's data setup time, or else by the short pause.
    if (released && devlink::bus().timing.data_setup_ns == 0) devlink::short_pause();
    clock_pulse(p, rose, released, true);
    devlink::bus().at.chip_drives = false;
}

// Every profile's clock low is at least the chips' tAA, so that a chip's bit
// is on the line before the clock may rise.
constexpr bool low_covers_taa()
{
    for (const devlink::BusTiming& t : devlink::kBusProfiles)
        if (t.low_ns < t.chip_valid_ns) return false;
    return true;
}
static_assert(low_covers_taa());

// A chip's bit after a 1 it drove in the same byte of a transfer: the line
// is high, so the bit needs no rise: a 1 stays, a 0 is pulled low within the
// chips' tAA, before the clock may rise (tLOW is longer). The clock rises
// once it has been low tLOW, and the line is read with the clock high, no
// earlier than the profile's sample time after the fall: a chip's bit stays
// on the line until the next fall. A bit after a 0 (which may rise) keeps
// its sample in the low phase, so that a slow rise is never seen by the
// chips with the clock high, as a STOP; so do a proof's and a settled read's
// samples, which hold the clock low, and the back side's stream, which
// changes at a rise.
std::uint8_t read_bit_after_a_one(Port* p)
{
    devlink::BusState& b = devlink::bus();
    const bool level = devlink::pulse_line_reading_at<line::clock>(
        p, rise_not_before(false, false), b.at.clock_fell + b.settings.profile->sample_ns, b.timing.high_ns,
        line::data_in, b.at.clock_rose, b.at.clock_fell);
    b.at.line_high = level;
    return level ? 1 : 0;
}

// A bit the chip drives. The host's line is released for it, once a byte:
// within a data byte it stays released from one bit to the next, so only the
// first bit writes the release (a write that would change nothing costs a
// port access for every bit).
//
// The line is first read at the profile's own sample time after the fall. A
// high line is the chip's 1. A low one is the chip's 0 when the line was
// already high before (a chip pulls it low within its tAA); else the line may
// still be rising (from a release of the chip's or the host's), and it is
// read again once the rise has passed. Without a floor (none) the one read
// waits for the host's own release to rise.
std::uint8_t read_bit(Port* p, bool release = true)
{
    if (release) data_release(p);
    devlink::BusState& b = devlink::bus();
    const bool floored = b.timing.sample_ns != 0;
    if (floored && b.at.in_transfer && b.at.line_high && b.at.chip_drives && !release && !b.checking_samples)
        return read_bit_after_a_one(p);
    const std::uint64_t risen = later(b.at.clock_fell + b.timing.sample_ns, b.at.data_changed + b.rise_ns);
    const std::uint64_t first = floored ? b.at.clock_fell + b.settings.profile->sample_ns : risen;
    bool level = devlink::read_line_at(p, line::data_in, first);
    // Read again only where the read itself may have come before the rise
    // had passed: its own time (an access takes effect by its end, as the
    // rise's measure has it), not the time it was asked for.
    if (!level && !b.at.line_high && first < risen && p->clock_ns() < risen)
        level = devlink::read_line_at(p, line::data_in, risen);
    if (b.checking_samples) [[unlikely]] {
        // The line again long after any chip's output has settled (the
        // clock may stay low as long as it likes): a chip that answers later
        // than the sample shows another level here.
        const std::uint64_t settled = b.at.clock_fell + b.settle_ns + b.rise_ns;
        const bool settled_level =
            devlink::read_line_at(p, line::data_in, later(settled, b.at.clock_fell + b.timing.low_ns));
        if (settled_level != level) ++b.late_samples;
        if (b.read_settled) level = settled_level;
    }
    clock_pulse(p, level && !b.at.line_high, level, false);
    b.at.chip_drives = true;
    return level ? 1 : 0;
}

void write_startbit(Port* p)
{
    data_release(p);
    clock_high(p);
    // data falls while the clock is high
    data_change(p, false,
                later(devlink::bus().at.clock_rose + devlink::bus().timing.start_setup_ns,
                      devlink::bus().at.stopped + devlink::bus().timing.bus_free_ns));
    clock_low(p);
    devlink::bus().at.in_transfer = true;
}

void write_stopbit(Port* p)
{
    data_low(p);
    clock_high(p);
    // data rises while the clock is high
    data_change(p, true, devlink::bus().at.clock_rose + devlink::bus().timing.stop_setup_ns);
    devlink::bus().at.stopped = devlink::bus().at.data_changed;
    clock_low(p);
    devlink::bus().at.in_transfer = false;
}

}  // namespace

void devlink::BusState::use_rise(std::uint32_t ns)
{
    rise_ns = ns;
    timing = *settings.profile;
    if (timing.no_floor) {
        chip_rise_ns = 0;
        chip_released_ns = 0;
        steady_setup_ns = 0;
        return;
    }
    constexpr std::uint64_t kChipThresholdPercent = 236;  // 0.7 VCC against TTL's 2.0 V on an RC rise
    chip_rise_ns = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(std::uint64_t{ns} * kChipThresholdPercent / 100, timing.chip_rise_floor_ns));
    // The chips see a released line high chip_rise_ns after the release and
    // need their setup after that; the port reads a chip's 1 (a release too)
    // its tAA and the rise after the fall. The profile's own holds may cover
    // both. The bus is free only once the STOP's rise has reached the chips.
    timing.data_setup_ns = std::max(timing.data_setup_ns, timing.chip_setup_ns + chip_rise_ns);
    timing.sample_ns = std::max(timing.sample_ns, timing.chip_valid_ns + rise_ns);
    timing.start_setup_ns += rise_ns;
    timing.stop_setup_ns += rise_ns;
    timing.bus_free_ns += chip_rise_ns;
    chip_released_ns = std::max(timing.sample_ns + settings.profile->data_setup_ns,
                                timing.chip_valid_ns + chip_rise_ns + timing.chip_setup_ns);
    steady_setup_ns = std::max(settings.profile->data_setup_ns, timing.chip_setup_ns);
}

void devlink::start_bus(const BusSettings& settings)
{
    BusState& state = bus();
    state = BusState{};
    state.settings = settings;
    state.use_rise(settings.rise_fixed ? settings.rise_ns : 0);
}

void tolp_write_bit(std::uint8_t bit) { write_bit(bus_port(), bit); }
void tolp_write_startbit() { write_startbit(bus_port()); }
void tolp_write_stopbit() { write_stopbit(bus_port()); }

void tolp_write_data_byte(std::uint8_t wrbyte)
{
    Port* p = bus_port();
    for (int i = 0; i < 8; ++i)
        write_bit(p, static_cast<std::uint8_t>((wrbyte >> i) & 1),
                  i > 0 && ((wrbyte >> i) & 1) == ((wrbyte >> (i - 1)) & 1));
}

int tolp_write_addressbyte(std::uint8_t wrbyte)
{
    Port* p = bus_port();
    for (int i = 7; i >= 0; --i)
        write_bit(p, static_cast<std::uint8_t>((wrbyte >> i) & 1),
                  i < 7 && ((wrbyte >> i) & 1) == ((wrbyte >> (i + 1)) & 1));
    return read_bit(p) == 0 ? 1 : 0;
}

namespace {

// How long a chip is given to acknowledge its address: what ADDRESS_ATTEMPTS
// attempts 1 ms apart take, about half a second.
constexpr std::uint64_t ADDRESS_POLL_NS = ADDRESS_ATTEMPTS * 1000000ULL;
// A page's nominal write cycle (tWR): the chip is busy at least this long
// after the page's STOP, and mostly not much longer.
constexpr std::uint64_t NOMINAL_WRITE_CYCLE_NS = 5000000;
constexpr unsigned WRITE_CYCLE_POLL_US = 100;

// Sends a START and `addrbyte` until a chip acknowledges it (true): at once,
// then up to ADDRESS_ATTEMPTS attempts 1 ms apart (false after the last one's
// wait); the chip whose page is in its write cycle from the cycle's nominal
// end on every 100 us instead, for as long in all (ADDRESS_POLL_NS), so that
// a page costs little more than its write cycle.
bool address_until_acknowledged(std::uint8_t addrbyte)
{
    Port* p = bus_port();
    const std::uint64_t began = p->clock_ns();
    for (int attempt = 1;; ++attempt) {
        tolp_write_startbit();
        if (tolp_write_addressbyte(addrbyte)) return true;
        const devlink::BusState& b = devlink::bus();
        if (b.programming_chip != addrbyte) {
            devlink::wait_ms(1);
            if (attempt >= ADDRESS_ATTEMPTS) return false;
            continue;
        }
        const std::uint64_t now = p->clock_ns(), nominal_end = b.programming_stopped + NOMINAL_WRITE_CYCLE_NS;
        if (now - began >= ADDRESS_POLL_NS) return false;
        devlink::wait_us(now < nominal_end ? static_cast<unsigned>((nominal_end - now + 999) / 1000)
                                           : WRITE_CYCLE_POLL_US);
    }
}

}  // namespace

int tolp_write_address(std::uint8_t addrbyte, std::uint8_t ab2, std::uint8_t ab1, std::uint8_t ab0)
{
    if (!address_until_acknowledged(addrbyte)) return 0;
    if (!tolp_write_addressbyte(ab2)) return 0;
    if (!tolp_write_addressbyte(ab1)) return 0;
    if (!tolp_write_addressbyte(ab0)) return 0;
    return 1;
}

int devlink::poll_chip(std::uint8_t addrbyte)
{
    const bool answered = address_until_acknowledged(addrbyte);
    tolp_write_stopbit();
    return answered ? 1 : 0;
}

namespace {

// A released data line rises through its pull-up, in microseconds on a long
// cable: read after the profile's data setup time, then polled up to this
// bound before it counts as stuck low.
constexpr std::uint64_t RISE_BOUND_NS = 50000;

bool released_line_rises(Port* p)
{
    const std::uint64_t released_at = devlink::bus().at.data_changed;
    std::uint64_t not_before = released_at + devlink::bus().timing.data_setup_ns;
    for (;;) {
        if (devlink::read_line_at(p, line::data_in, not_before)) return true;
        if (!p || p->clock_ns() >= released_at + RISE_BOUND_NS) return false;
        not_before = 0;
    }
}

constexpr std::uint64_t NO_RISE = UINT64_MAX;  // a trial saw no rise within RISE_BOUND_NS

// The longest of a few rises of the released line, from the release to the
// first read that saw it high: a bound that holds, as the line may have risen
// any time before that read. The first read after the release bounds it too:
// a line it already sees high rose within that read, which on a slow port is
// longer than the profiles' margins.
std::uint64_t measured_rise(Port* p)
{
    constexpr int kTrials = 3;
    std::uint64_t longest = 0;
    for (int trial = 0; trial < kTrials && p; ++trial) {
        data_low(p);
        (void)devlink::read_line_at(
            p, line::data_in,
            devlink::bus().at.data_changed + devlink::bus().settings.profile->data_setup_ns);  // it has fallen
        data_release(p);
        const std::uint64_t released_at = devlink::bus().at.data_changed;
        for (;;) {
            const bool high = devlink::read_line_at(p, line::data_in, 0);
            const std::uint64_t seen = p->clock_ns();
            if (high) {
                longest = later(longest, seen - released_at);
                break;
            }
            if (seen - released_at >= RISE_BOUND_NS) return NO_RISE;
        }
    }
    return longest;
}

}  // namespace

const char* devlink::bus_fault()
{
    Port* p = bus_port();
    data_release(p);
    devlink::short_pause();
    if (!released_line_rises(p)) return "the data line reads low while released";
    data_low(p);
    const bool follows = !devlink::read_line(line::data_in);
    data_release(p);
    if (!follows) return "the data line reads high while driven low";
    devlink::BusState& state = devlink::bus();
    if (!state.settings.rise_fixed) {
        const std::uint64_t rise = measured_rise(p);
        if (rise == NO_RISE) return "the released data line takes longer than 50 us to rise";
        state.use_rise(static_cast<std::uint32_t>(rise));
    }
    if (state.settings.show_rise)
        cprf("bus: data line rise %lu ns (%s)\r\n", static_cast<unsigned long>(state.rise_ns),
             state.settings.rise_fixed ? "TOLP_RISE_NS" : "measured");
    tolp_write_startbit();
    const bool answered = tolp_write_addressbyte(UNUSED_DEVICE_ADDRESS) != 0;
    tolp_write_stopbit();
    if (answered) return "an address that no chip of the module has is acknowledged";
    return nullptr;
}

std::uint8_t tolp_read_bit() { return read_bit(bus_port()); }

std::uint8_t tolp_read_data_byte()
{
    Port* p = bus_port();
    std::uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
        b = static_cast<std::uint8_t>((b >> 1) & 0x7F);
        b = static_cast<std::uint8_t>(b | (read_bit(p, i == 0) << 7));
    }
    return b;
}
