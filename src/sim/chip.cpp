/*
 * Plays the chip's end of the two-wire bus. The clock edges, inline in the header, gather each
 * received byte in shift_, and accept_byte decides its acknowledge and the state to follow.
 * Written bytes wait in page_data_ until a STOP makes commit_page copy them to mem_, while reads
 * fetch byte after byte through load_tx_byte. Both work from addr_, which START and STOP do not
 * clear, so an address sent for writing also sets where a later read begins.
 */
#include "sim/chip.h"

#include <cstring>

namespace sim {

// The memory's size must be a power of two, as size less 1 serves as the address mask (131072
// bytes give 0x1FFFF); conf is kept by reference and must outlive the chip.
Chip::Chip(int socket, std::vector<std::uint8_t> memory, const ModuleConf& conf, std::uint32_t linear_base)
    : devaddr_(socket == 0 ? 0xA6 : 0xAE), nack_read_form_(conf.nack_read_form == socket), conf_(conf),
      linear_base_(linear_base), mem_(std::move(memory)), mask_(static_cast<std::uint32_t>(mem_.size()) - 1)
{}

std::uint8_t Chip::read_byte(std::uint32_t address) const
{
    std::uint8_t v = mem_[address & mask_];
    if (conf_.stuck && conf_.stuck_addr == linear_base_ + (address & mask_)) {
        std::uint8_t mask = static_cast<std::uint8_t>(1u << conf_.stuck_bit);
        v = conf_.stuck_value ? static_cast<std::uint8_t>(v | mask) : static_cast<std::uint8_t>(v & ~mask);
    }
    return v;
}

void Chip::power_reset(std::uint64_t now_ns)
{
    if (busy(now_ns)) {
        // commit_page has already put the whole new page in mem_, so the tear is made by putting
        // back the old bytes 64 to 127.
        std::memcpy(&mem_[programming_base_ + PAGE_SIZE / 2], programming_old_ + PAGE_SIZE / 2, PAGE_SIZE / 2);
        programmed_.push_back(programming_base_);
    }
    state_ = next_state_ = State::idle;
    bitpos_ = 0;
    drive_low_ = false;
    attempts_ = 0;
    busy_until_ = 0;
    page_count_ = 0;
}

void Chip::start()
{
    // A page write that never saw its STOP is dropped.
    state_ = State::dev_addr;
    bitpos_ = 0;
    shift_ = 0;
    drive_low_ = false;
    page_count_ = 0;
}

void Chip::stop(BusContext& ctx)
{
    // A STOP at a byte boundary (after an acknowledge clock; the STOP's own
    // clock pulse counts as the next byte's first) starts the write cycle. One
    // inside a byte abandons the page write, as in 24C-series parts.
    if (state_ == State::write_data && page_count_ > 0 && bitpos_ <= 1) commit_page(ctx);
    state_ = State::idle;
    bitpos_ = 0;
    drive_low_ = false;
    page_count_ = 0;
}

void Chip::commit_page(BusContext& ctx)
{
    std::uint32_t base = addr_ & ~(PAGE_SIZE - 1);
    programming_base_ = base;
    std::memcpy(programming_old_, &mem_[base], PAGE_SIZE);
    for (std::uint32_t i = 0; i < PAGE_SIZE; ++i)
        if (page_set_[i]) mem_[base + i] = page_data_[i];
    // The address advances inside the page: from 0x17E, four bytes leave 0x102, not 0x182.
    addr_ = base | ((addr_ + page_count_) & (PAGE_SIZE - 1));
    programmed_.push_back(base);
    ++ctx.pages_to_store;
    busy_until_ = conf_.write_cycle_ms == NEVER ? NEVER : ctx.now_ns + conf_.write_cycle_ms * 1000000ULL;
    ++ctx.page_writes;
}

void Chip::load_tx_byte()
{
    tx_byte_ = read_byte(addr_);
    addr_ = (addr_ + 1) & mask_;
    drive_low_ = !(tx_byte_ & 1);
}

bool Chip::accept_byte(BusContext& ctx)
{
    const std::uint8_t byte = shift_;
    switch (state_) {
    case State::dev_addr: {
        if ((byte & 0xFE) != devaddr_) return false;
        ++attempts_;
        // A refused attempt counts too: with ack_on_attempt 3, the first two matching address
        // bytes after a power_reset get no acknowledge.
        if (busy(ctx.now_ns) || attempts_ < conf_.ack_on_attempt) return false;
        if (byte & 1) {
            if (nack_read_form_) return false;
            next_state_ = State::read_data;
        } else {
            next_state_ = State::addr2;
        }
        return true;
    }
    case State::addr2:  // A16 and A17, as far as the chip has them
        // Bytes 0x01, 0x23, 0x45 give 0x12345, or 0x2345 on a chip of 65536 bytes.
        addr_ = (static_cast<std::uint32_t>(byte & 3) << 16 | (addr_ & 0xFFFF)) & mask_;
        next_state_ = State::addr1;
        return true;
    case State::addr1:
        addr_ = ((addr_ & ~0xFF00u) | static_cast<std::uint32_t>(byte) << 8) & mask_;
        next_state_ = State::addr0;
        return true;
    case State::addr0:
        addr_ = ((addr_ & ~0xFFu) | byte) & mask_;
        next_state_ = State::write_data;
        page_count_ = 0;
        std::memset(page_set_, 0, sizeof page_set_);
        return true;
    case State::write_data: {
        ++page_count_;
        if (conf_.nack_data_byte != 0 && page_count_ == conf_.nack_data_byte) {
            page_count_ = 0;  // the page write is abandoned
            return false;
        }
        // addr_ stays on the first byte until the commit; past 128 bytes, new ones replace the
        // earliest.
        std::uint32_t off = (addr_ + page_count_ - 1) & (PAGE_SIZE - 1);
        page_data_[off] = byte;
        page_set_[off] = true;
        next_state_ = State::write_data;
        return true;
    }
    default: return false;
    }
}

}  // namespace sim
