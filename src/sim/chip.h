// One AT17C512, AT17C010 or AT17C020 in programming mode: a two-wire serial
// EEPROM driven by the line events of the bus (START, STOP, rising and
// falling clock edges). Address bytes travel most significant bit first, data
// bytes least significant bit first. The chip takes as many address bits as
// its memory has (16, 17 or 18: the low two bits of the first address byte
// are A16 and A17) and drops the others, so an address past its end wraps
// to its start; the identification read returns memory, as for every chip.
#pragma once

#include "sim/module_conf.h"

#include <cstdint>
#include <vector>

namespace sim {

constexpr std::uint32_t PAGE_SIZE = 128;

// What the chip needs of the module while it handles an event.
struct BusContext {
    std::uint64_t now_ns = 0;
    std::uint64_t page_writes = 0;
    std::uint64_t pages_to_store = 0;  // pages programmed and not yet in their chip file
};

class Chip {
public:
    Chip(int socket, std::vector<std::uint8_t> memory, const ModuleConf& conf, std::uint32_t linear_base);

    // The socket the chip sits in: its device address tells it.
    int socket() const { return devaddr_ == 0xA6 ? 0 : 1; }
    // True while the chip leaves the data line alone.
    bool releases() const { return !drive_low_; }
    // An idle chip waits for a START: clock edges and STOPs mean nothing to it.
    bool idle() const { return state_ == State::idle; }

    void start();
    void stop(BusContext& ctx);
    void rise(bool sda, BusContext& ctx);
    void fall(BusContext& ctx);
    // A clock pulse inside the first seven bits of a byte, the bus's most
    // common event, is a rise and a fall that call nothing: the bit shifted
    // in and, while reading, the next bit driven. For a chip in_mid_byte().
    bool in_mid_byte() const { return state_ == State::idle || bitpos_ < 7; }
    void mid_byte_pulse(bool sda);
    // Power loss: back to idle, line released, attempts counted anew. A page
    // still in its write cycle is left torn: only its first half programmed.
    void power_reset(std::uint64_t now_ns);

    // The byte at a chip address as a read delivers it (stuck bits applied).
    std::uint8_t read_byte(std::uint32_t address) const;
    std::uint32_t size() const { return mask_ + 1; }
    std::vector<std::uint8_t>& memory() { return mem_; }
    const std::vector<std::uint8_t>& memory() const { return mem_; }
    // The pages programmed (or torn) since the last call, by their first
    // address: what the chip file must take now, as a real chip keeps every
    // page whose write cycle started.
    std::vector<std::uint32_t> take_programmed_pages() { return std::move(programmed_); }
    bool busy(std::uint64_t now_ns) const { return now_ns < busy_until_; }

private:
    enum class State { idle, dev_addr, addr2, addr1, addr0, write_data, read_data };

    bool accept_byte(BusContext& ctx);                               // decides the ACK of a received byte
    void shift_in(bool sda);                                         // a data bit at a rise
    void drive_bit() { drive_low_ = !((tx_byte_ >> bitpos_) & 1); }  // the next bit of a read
    void load_tx_byte();
    void commit_page(BusContext& ctx);

    std::uint8_t devaddr_;
    bool nack_read_form_;
    const ModuleConf& conf_;
    std::uint32_t linear_base_;
    std::vector<std::uint8_t> mem_;
    std::uint32_t mask_;  // the address bits the chip takes: its size less 1
    std::vector<std::uint32_t> programmed_;

    State state_ = State::idle;
    State next_state_ = State::idle;
    int bitpos_ = 0;  // rising edges seen in the current byte (9 = ACK clock seen)
    std::uint8_t shift_ = 0;
    bool drive_low_ = false;
    bool ack_ = false;
    bool master_ack_ = false;
    std::uint8_t tx_byte_ = 0;
    std::uint32_t addr_ = 0;
    std::uint32_t attempts_ = 0;
    std::uint64_t busy_until_ = 0;

    std::uint32_t programming_base_ = 0;            // the page of the last write cycle
    std::uint8_t programming_old_[PAGE_SIZE] = {};  // and what it held before

    std::uint32_t page_count_ = 0;  // data bytes received in this page write
    std::uint8_t page_data_[PAGE_SIZE] = {};
    bool page_set_[PAGE_SIZE] = {};
};

// The clock edges, on every bit of the bus: inline.
inline void Chip::shift_in(bool sda)
{
    if (state_ == State::write_data)
        shift_ = static_cast<std::uint8_t>(shift_ | (sda ? 1u << bitpos_ : 0u));
    else if (state_ != State::read_data)
        shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1 : 0));
    ++bitpos_;
}

inline void Chip::rise(bool sda, BusContext&)
{
    if (state_ == State::idle) return;
    if (bitpos_ < 8) {
        shift_in(sda);
    } else if (bitpos_ == 8) {
        if (state_ == State::read_data) master_ack_ = !sda;
        bitpos_ = 9;
    }
}

inline void Chip::fall(BusContext& ctx)
{
    if (state_ == State::idle) return;
    if (bitpos_ == 8) {
        // Eighth bit done: the receiver of the byte answers on the ninth clock.
        if (state_ == State::read_data) {
            drive_low_ = false;
        } else {
            ack_ = accept_byte(ctx);
            drive_low_ = ack_;
        }
    } else if (bitpos_ == 9) {
        bitpos_ = 0;
        shift_ = 0;
        if (state_ == State::read_data) {
            if (master_ack_)
                load_tx_byte();
            else {
                drive_low_ = false;
                state_ = State::idle;
            }
            return;
        }
        drive_low_ = false;
        state_ = ack_ ? next_state_ : State::idle;
        if (state_ == State::read_data) load_tx_byte();
    } else if (state_ == State::read_data && bitpos_ >= 1) {
        drive_bit();
    }
}

inline void Chip::mid_byte_pulse(bool sda)
{
    if (state_ == State::idle) return;
    shift_in(sda);  // now at bit 1 to 7: the fall has only a read's next bit to drive
    if (state_ == State::read_data) drive_bit();
}

}  // namespace sim
