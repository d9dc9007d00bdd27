#include "link/memory.h"

#include "base/console.h"
#include "link/bus.h"
#include "link/lines.h"
#include "base/interrupt.h"

#include <cstring>

std::uint32_t dev0size = 0;
std::uint32_t dev1size = 0;

namespace {

constexpr std::uint32_t PAGE_SIZE = 128;

struct ChipType {
    std::uint8_t device;
    const char* name;
    std::uint32_t size;
};
constexpr ChipType kChips[] = {
    {0x37, "AT17C512", 0x10000},
    {0xF7, "AT17C010", 0x20000},
    {0x73, "AT17C020", 0x40000},
};
constexpr std::uint8_t kAtmel = 0x1E;

const ChipType* chip_by_id(std::uint16_t devid)
{
    for (const auto& c : kChips)
        if (c.device == (devid >> 8)) return &c;
    return nullptr;
}

int address_chip(std::uint8_t devid, std::uint8_t ab2, std::uint8_t ab1, std::uint8_t ab0)
{
    if (!tolp_write_address(devid, ab2, ab1, ab0)) return 0;
    if (devid == devlink::bus().programming_chip) devlink::bus().programming_chip = 0;
    return 1;
}

std::uint8_t ab2_of(std::uint32_t a) { return static_cast<std::uint8_t>((a & 0x10000) >> 16); }
std::uint8_t ab1_of(std::uint32_t a) { return static_cast<std::uint8_t>((a >> 8) & 0xFF); }
std::uint8_t ab0_of(std::uint32_t a) { return static_cast<std::uint8_t>(a & 0xFF); }

// A page write at a linear address, to the socket that holds it.
int write_page(std::uint32_t linear, const std::uint8_t* data)
{
    if (linear < dev0size) return tolp_write_block(SOCKET0_ADDRESS, linear, data);
    return tolp_write_block(SOCKET1_ADDRESS, linear - dev0size, data);
}

}  // namespace

void devlink::print_error(const char* text) { prf("\nTolp Error: %s\n", text); }

void devlink::module_powerdown()
{
    tolp_powerdown();
    dev1size = 0;
    dev0size = 0;
}

devlink::SocketId devlink::identify_socket(std::uint8_t devid)
{
    if (!address_chip(devid, 0x04, 0x00, 0x00)) return {NO_CHIP, false};  // an empty socket
    tolp_write_startbit();
    if (!tolp_write_addressbyte(static_cast<std::uint8_t>(devid | 1))) {
        devlink::print_error("No ACK to address write");
        return {NO_CHIP, true};
    }
    tolp_read_data_byte();
    tolp_write_bit(0);
    tolp_read_data_byte();
    // The last byte of a read is not acknowledged: a chip that is acknowledged
    // goes on driving the line and would hide the stop condition.
    tolp_write_bit(1);
    tolp_write_stopbit();
    return {0xF71E, false};
}

int tolp_devid(std::uint8_t devid) { return devlink::identify_socket(devid).devid; }

bool devlink::name_chip(std::uint16_t devid, char* buffer)
{
    buffer[0] = '\0';
    if (devid == NO_CHIP) return true;
    if ((devid & 0xFF) != kAtmel) {
        devlink::print_error("Unknown Flash Chip found on Tolp");
        return false;
    }
    if (const ChipType* c = chip_by_id(devid)) {
        std::strcpy(buffer, c->name);
        return true;
    }
    devlink::print_error("Unsupported ATMEL chip found on Tolp");
    return false;
}

void tolp_device_by_id(std::uint16_t devid, char* buffer) { devlink::name_chip(devid, buffer); }

std::uint32_t tolp_size_by_id(std::uint16_t devid)
{
    if ((devid & 0xFF) != kAtmel) return 0;
    const ChipType* c = chip_by_id(devid);
    return c ? c->size : 0;
}

int tolp_write_block(std::uint8_t devid, std::uint32_t address, const std::uint8_t* data128)
{
    // A page write is never cut: an interruption waits for its STOP.
    base::InterruptHold hold;
    if (!address_chip(devid, ab2_of(address), ab1_of(address), ab0_of(address))) {
        devlink::print_error("Address write error");
        return 0;
    }
    for (std::uint32_t i = 0; i < PAGE_SIZE; ++i) {
        tolp_write_data_byte(data128[i]);
        if (tolp_read_bit()) {
            devlink::print_error("Error writing data to Tolp device");
            return 0;
        }
    }
    // From the STOP's rise on the chip may be programming the page: marked
    // first, so that a port that fails inside the STOP still has the exit
    // wait out the write cycle before it cuts the power.
    devlink::bus().programming_chip = devid;
    devlink::bus().programming_page = address;
    tolp_write_stopbit();
    devlink::bus().programming_stopped = devlink::bus().at.stopped;
    return 1;
}

bool devlink::write_cycle_pending() { return devlink::bus().programming_chip != 0; }

namespace {
// The power stays on while the chip may still be programming: past the bus's
// own polling limit, for up to this in all, since cutting it would tear the
// page.
constexpr unsigned LONGEST_WAIT_MS = 10000;
int socket_of(std::uint8_t chip) { return chip == SOCKET0_ADDRESS ? 0 : 1; }
}  // namespace

void devlink::report_pending_write_cycle()
{
    BusState& state = bus();
    if (state.programming_chip == 0) return;
    cprf(
        "The chip in socket %d had not ended the write cycle of its page at 0x%05lX: the power stays on until it "
        "does, for up to %u s.\r\n",
        socket_of(state.programming_chip), static_cast<unsigned long>(state.programming_page), LONGEST_WAIT_MS / 1000);
    state.programming_told = true;
}

void devlink::finish_write_cycle()
{
    BusState& state = bus();
    if (state.programming_chip == 0) return;
    // A chip that never answers within LONGEST_WAIT_MS is named.
    const std::uint8_t chip = state.programming_chip;
    state.programming_chip = 0;
    // A poll makes ADDRESS_ATTEMPTS attempts 1 ms apart.
    for (unsigned waited_ms = 0; waited_ms < LONGEST_WAIT_MS; waited_ms += ADDRESS_ATTEMPTS) {
        if (!devlink::poll_chip(chip)) continue;
        if (state.programming_told)
            cprf("The chip in socket %d ended the write cycle of its page at 0x%05lX: that page is whole.\r\n",
                 socket_of(chip), static_cast<unsigned long>(state.programming_page));
        state.programming_told = false;
        return;
    }
    state.programming_told = false;
    cprf("\r\nThe chip in socket %d never ended the write cycle of its page at 0x%05lX: that page may be torn!\r\n",
         socket_of(chip), static_cast<unsigned long>(state.programming_page));
}

int tolp_read(std::uint8_t devid, std::uint32_t address, std::uint32_t bytes, std::uint8_t* buffer)
{
    if (bytes == 0) return 1;
    if (!address_chip(devid, ab2_of(address), ab1_of(address), ab0_of(address))) {
        devlink::print_error("Address write error");
        return 0;
    }
    tolp_write_startbit();
    if (!tolp_write_addressbyte(static_cast<std::uint8_t>(devid | 1))) {
        devlink::print_error("No ACK to address write");
        return 0;
    }
    for (std::uint32_t l = 0; l < bytes; ++l) {
        buffer[l] = tolp_read_data_byte();
        // Acknowledge every byte but the last: the chip then releases the line,
        // so that the stop condition is seen.
        tolp_write_bit(l + 1 < bytes ? 0 : 1);
    }
    tolp_write_stopbit();
    return 1;
}

namespace {

int read_long(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes)
{
    std::uint32_t bytes2read_Dev0 = 0;
    if (dev0size + dev1size == 0) return 0;
    if (address < dev0size) {
        bytes2read_Dev0 = address + bytes < dev0size ? bytes : dev0size - address;
        if (!tolp_read(SOCKET0_ADDRESS, address, bytes2read_Dev0, buffer)) return 0;
    }
    if (address + bytes > dev0size) {
        std::uint32_t start = address > dev0size ? address - dev0size : 0;
        if (!tolp_read(SOCKET1_ADDRESS, start, bytes - bytes2read_Dev0, buffer + bytes2read_Dev0)) return 0;
    }
    return 1;
}

int write_long(std::uint32_t address, const std::uint8_t* buffer, std::uint32_t bytes)
{
    // One page at a time, as at24 writes: as much as lies in the address's
    // page, merged with the page's own bytes (read first) when that is not
    // the whole page.
    while (bytes > 0) {
        const std::uint32_t in_page = address % PAGE_SIZE;
        const std::uint32_t n = std::min(bytes, PAGE_SIZE - in_page);
        std::uint8_t merged[PAGE_SIZE];
        const std::uint8_t* page = buffer;
        if (n < PAGE_SIZE) {
            if (!tolp_read_long(merged, address - in_page, PAGE_SIZE)) return 0;
            std::memcpy(merged + in_page, buffer, n);
            page = merged;
        }
        if (!write_page(address - in_page, page)) return 0;
        address += n;
        buffer += n;
        bytes -= n;
    }
    return 1;
}

}  // namespace

// Each transfer ends with the test that the port still answers: a port that
// went away reads as acknowledges and zeros, never as a failed transfer.
// Without sizes (no probe since the last power-down) nothing is transferred.
int tolp_read_long(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes)
{
    if (dev0size + dev1size == 0) return 0;
    const int ok = read_long(buffer, address, bytes);
    devlink::check_port_answers();
    return ok;
}

int tolp_write_long(std::uint32_t address, const std::uint8_t* buffer, std::uint32_t bytes)
{
    if (dev0size + dev1size == 0) return 0;
    const int ok = write_long(address, buffer, bytes);
    devlink::check_port_answers();
    return ok;
}
