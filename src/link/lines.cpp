#include "link/lines.h"

#include "base/console.h"
#include "base/interrupt.h"
#include "platform/port.h"

#include <cstdio>
#include <string>

std::uint8_t lptbyte = 0;

// The line map, in the global functions of the module's protocol as well.
using devlink::PortLine;
using devlink::PortRegister;
namespace line = devlink::line;

namespace {

platform::Port* port() { return devlink::current_port(); }

}  // namespace

void tolp_outp(std::uint16_t reg, std::uint8_t outbyte)
{
    base::interrupt_point();
    platform::Port* p = port();
    if (!p) return;
    // The status register is read-only: a write meant for it drives nothing,
    // and is never taken as one to the data register.
    if (reg == LPT_CONTROL)
        p->write_control(outbyte);
    else if (reg == LPT_DATA)
        p->write_data(outbyte);
}

std::uint8_t tolp_inp(std::uint16_t reg)
{
    base::interrupt_point();
    platform::Port* p = port();
    if (!p) return 0xFF;
    switch (reg) {
    case LPT_STATUS: return p->read_status();
    case LPT_CONTROL: return p->read_control();
    default: return p->read_data();
    }
}

void outbase(std::uint8_t basebyte)
{
    lptbyte = basebyte;
    tolp_outp(LPT_DATA, lptbyte);
}

std::uint8_t inbase() { return lptbyte; }

namespace {

std::uint16_t address_of(PortRegister reg)
{
    switch (reg) {
    case PortRegister::status: return LPT_STATUS;
    case PortRegister::control: return LPT_CONTROL;
    default: return LPT_DATA;
    }
}

}  // namespace

void devlink::set_line(const PortLine& l, bool level)
{
    // Only the data and control registers carry outputs; status is read only.
    base::interrupt_point();
    if (l.reg == PortRegister::data) {
        lptbyte = with_line(lptbyte, l, level);
        if (platform::Port* p = port()) p->write_data(lptbyte);
    } else if (platform::Port* p = port()) {
        p->frob_control(l.mask, with_line(0, l, level));
    }
}

bool devlink::read_line(const PortLine& l) { return line_level(tolp_inp(address_of(l.reg)), l); }

namespace {

[[noreturn]] void port_stopped(const platform::Port& p, const std::string& sign)
{
    throw platform::PortFailure{"Port " + p.name() + " stopped answering: " + sign +
                                ". It was unplugged, reset or taken by another driver; the command did not finish!"};
}

}  // namespace

void devlink::data_read_back_failed(std::uint8_t seen)
{
    char sign[96];
    std::snprintf(sign, sizeof sign, "its data register reads 0x%02X where 0x%02X was written",
                  static_cast<unsigned>(seen), static_cast<unsigned>(lptbyte));
    port_stopped(*platform::port_current(), sign);
}

void devlink::check_port_answers(std::uint8_t moved_elsewhere)
{
    platform::Port* p = platform::port_current();
    if (!p) return;
    check_data_read_back(tolp_inp(LPT_DATA), moved_elsewhere);
    if (!p->still_present()) port_stopped(*p, "its device is gone");
}

namespace {

void set_mode_line(const PortLine& l, bool level)
{
    devlink::set_line(l, level);
    if (platform::Port* p = platform::port_current()) p->hold_until_ns(p->clock_ns() + MODE_LINE_HOLD_NS);
}

}  // namespace

void tolp_rst(std::uint8_t level) { set_mode_line(line::reset, level != 0); }

void tolp_a2(std::uint8_t level) { set_mode_line(line::a2_led, level != 0); }

void tolp_wrenable(std::uint8_t enabled) { set_mode_line(line::write_enable, enabled != 0); }

void tolp_toggle_clk()
{
    devlink::set_line(line::clock, true);
    devlink::line_delay();
    devlink::set_line(line::clock, false);
    devlink::line_delay();
}

void tolp_powerdown() { outbase(0); }

void devlink::short_pause()
{
    volatile int pass = 0;
    while (pass < 4) {
        const int next = pass + 1;
        pass = next;
    }
}

void devlink::wait_line_delay()
{
    if (platform::Port* p = port()) p->wait_us(devlink::bus().settings.line_delay_us);
}

void devlink::wait_ms(unsigned ms)
{
    base::interrupt_point();
    if (platform::Port* p = port()) p->wait_ms(ms);
}

void devlink::wait_us(unsigned us)
{
    base::interrupt_point();
    if (platform::Port* p = port()) p->wait_us(us);
}

void devlink::wait_s(unsigned s) { devlink::wait_ms(s * 1000); }

int tolp_powerup()
{
    // A module left powered (a killed run) gets a real power-on reset: off
    // for a while first.
    const bool was_powered = line_level(tolp_inp(LPT_DATA), line::power);
    if (was_powered) tolp_outp(LPT_CONTROL, 0x00);  // no line left to feed it
    tolp_powerdown();
    if (was_powered) {
        devlink::wait_ms(POWER_OFF_MS);
        unsigned waited = 0;
        while (devlink::read_line(line::ready) && waited < READY_DROP_MS) {
            devlink::wait_ms(1);
            ++waited;
        }
        if (waited == READY_DROP_MS)
            cprf(
                "\r\nThe module's ready line stays up with its power off: something else feeds it, and it may not "
                "have been reset!\r\n");
    }
    tolp_outp(LPT_CONTROL, 0x00);
    tolp_rst(1);
    tolp_wrenable(1);
    // One 1 bit on the bus, as a bit write does it: line released, pause, clock pulse.
    devlink::set_line(line::data_out, true);
    devlink::short_pause();
    tolp_toggle_clk();
    outbase(line::power.mask);  // power on; reset released, clock, A2 and ACK low
    for (int round = 0; round < 3000; ++round) {
        devlink::wait_ms(1);
        if (devlink::read_line(line::ready)) {
            // 24C-series parts take up to 5 ms from power-up before they write.
            devlink::wait_ms(READY_TO_WRITE_MS);
            return 1;
        }
    }
    return 0;
}

void tolp_pgmmode()
{
    tolp_rst(1);
    tolp_wrenable(0);
    tolp_a2(0);
    tolp_rst(0);
}
