#include "link/bus.h"

#include "link/lines.h"

namespace {

// A line change, held for the extra delay of TOLP_BIT_DELAY_US.
void drive(PortLine l, bool level)
{
    tolp_set_line(l, level);
    tolp_line_delay();
}

void data_low() { drive(line::data_out, false); }
void data_release() { drive(line::data_out, true); }
void clock_high() { drive(line::clock, true); }
void clock_low() { drive(line::clock, false); }

}  // namespace

void tolp_write_bit(std::uint8_t bit)
{
    if (bit == 0) {
        data_low();
    } else {
        data_release();
        tolp_short_pause();
    }
    tolp_toggle_clk();
}

void tolp_write_startbit()
{
    data_release();
    clock_high();
    data_low();  // data falls while the clock is high
    clock_low();
}

void tolp_write_stopbit()
{
    data_low();
    clock_high();
    data_release();  // data rises while the clock is high
    clock_low();
}

void tolp_write_data_byte(std::uint8_t wrbyte)
{
    for (int i = 0; i < 8; ++i) tolp_write_bit(static_cast<std::uint8_t>((wrbyte >> i) & 1));
}

int tolp_write_addressbyte(std::uint8_t wrbyte)
{
    for (int i = 7; i >= 0; --i) tolp_write_bit(static_cast<std::uint8_t>((wrbyte >> i) & 1));
    return tolp_read_bit() == 0 ? 1 : 0;
}

int tolp_write_address(std::uint8_t addrbyte, std::uint8_t ab2, std::uint8_t ab1, std::uint8_t ab0)
{
    for (int attempt = 0; attempt < ADDRESS_ATTEMPTS; ++attempt) {
        tolp_write_startbit();
        if (tolp_write_addressbyte(addrbyte)) {
            if (!tolp_write_addressbyte(ab2)) return 0;
            if (!tolp_write_addressbyte(ab1)) return 0;
            if (!tolp_write_addressbyte(ab0)) return 0;
            return 1;
        }
        tolp_wait_ms(1);
    }
    return 0;
}

int tolp_poll_chip(std::uint8_t addrbyte)
{
    for (int attempt = 0; attempt < ADDRESS_ATTEMPTS; ++attempt) {
        tolp_write_startbit();
        if (tolp_write_addressbyte(addrbyte)) {
            tolp_write_stopbit();
            return 1;
        }
        tolp_wait_ms(1);
    }
    tolp_write_stopbit();
    return 0;
}

std::uint8_t tolp_read_bit()
{
    data_release();
    const std::uint8_t bit = tolp_line(line::data_in) ? 1 : 0;  // sampled before the pulse
    tolp_toggle_clk();
    return bit;
}

std::uint8_t tolp_read_data_byte()
{
    std::uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
        b = static_cast<std::uint8_t>((b >> 1) & 0x7F);
        b = static_cast<std::uint8_t>(b | (tolp_read_bit() << 7));
    }
    return b;
}
