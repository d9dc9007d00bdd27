// The device link on the simulator: bit orders, addressing retries, register
// costs, long reads and writes over both sockets.
#include "harness.h"
#include "link/bus.h"
#include "link/lines.h"
#include "link/memory.h"
#include "link/read_proof.h"
#include "base/interrupt.h"
#include "platform/port.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>

using harness::Workspace;

namespace {

class Link : public ::testing::Test {
protected:
    void open(const std::string& conf = "", bool expect_ready = true)
    {
        ws_.module_conf(conf);
        std::string error;
        auto s = sim::Simulator::open(ws_.sim(), error);
        ASSERT_TRUE(s) << error;
        sim_ = s.get();
        platform::port_install(std::move(s));
        ASSERT_EQ(tolp_powerup(), expect_ready ? 1 : 0);
        tolp_pgmmode();
        dev0size = sim_->chip(0) ? 0x20000 : 0;
        dev1size = sim_->chip(1) ? 0x20000 : 0;
    }
    void TearDown() override
    {
        dev0size = dev1size = 0;
        platform::port_install(nullptr);
    }
    // Data-line levels at each rising clock edge in the recorded accesses.
    std::vector<int> bits_on_rising_edges() const
    {
        std::vector<int> bits;
        std::uint8_t control = 0, data = 0x0F;
        for (const auto& a : sim_->accesses()) {
            if (a.kind != 'w') continue;
            if (a.reg == 0x37A) control = a.value;
            if (a.reg == 0x378) {
                if (!(data & 0x80) && (a.value & 0x80)) bits.push_back(control & 0x02 ? 0 : 1);
                data = a.value;
            }
        }
        return bits;
    }
    // The waits of a millisecond or more (the holds of the lines are shorter).
    std::size_t waits() const
    {
        std::size_t n = 0;
        std::uint64_t before = 0;
        for (const auto& a : sim_->accesses()) {
            n += a.kind == 't' && a.at_ns - before >= 1000000;
            before = a.at_ns;
        }
        return n;
    }
    std::size_t count(char kind, std::uint16_t reg) const
    {
        std::size_t n = 0;
        for (const auto& a : sim_->accesses()) n += a.kind == kind && a.reg == reg;
        return n;
    }

    Workspace ws_;
    sim::Simulator* sim_ = nullptr;
};

}  // namespace

TEST_F(Link, PowerUpAndProgramModeLineStates)
{
    open("ready_after_ms = 0\n");
    EXPECT_EQ(lptbyte, 0x0F);
    EXPECT_EQ(sim_->read_control(), 0x00);
    sim_->record_accesses(true);
    EXPECT_EQ(tolp_powerup(), 1);
    // Found powered: 100 ms off; ready at once: one 1 ms poll; then 10 ms
    // before anything else goes on the bus.
    EXPECT_EQ(waits(), 3u);
    std::uint64_t off = 0, on = 0, ready = 0;
    for (const auto& a : sim_->accesses()) {
        if (a.kind == 'w' && a.reg == 0x378 && (a.value & 0x0F) == 0 && !off) off = a.at_ns;
        if (a.kind == 'w' && a.reg == 0x378 && (a.value & 0x0F) == 0x0F) on = a.at_ns;
        if (a.kind == 'r' && a.reg == 0x379 && (a.value & 0x08)) ready = a.at_ns;
    }
    EXPECT_GE(on - off, 100000000u);
    EXPECT_GE(sim_->now_ns() - ready, 10000000u);
    EXPECT_EQ(sim_->read_control(), 0x04);
    // Found powered: the control lines go first, so that no line feeds it.
    std::uint64_t control_off = 0;
    for (const auto& a : sim_->accesses())
        if (a.kind == 'w' && a.reg == 0x37A && a.value == 0 && !control_off) control_off = a.at_ns;
    EXPECT_GT(control_off, 0u);
    EXPECT_LE(control_off, off);
    // Program mode: each of reset, write enable and A2 held 5 us before the next change.
    sim_->clear_accesses();
    tolp_pgmmode();
    std::vector<std::uint64_t> changes;
    for (const auto& a : sim_->accesses())
        if (a.kind == 'w') changes.push_back(a.at_ns);
    ASSERT_EQ(changes.size(), 4u);
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_GE(changes[i] - changes[i - 1], 5000u) << i;
    outbase(0x0F);
    tolp_rst(1);
    EXPECT_EQ(lptbyte, 0x1F);
    outbase(0x20);
    tolp_a2(1);
    EXPECT_EQ(lptbyte, 0x60);
}

TEST_F(Link, PowerUpGivesUpAfter3000Polls)
{
    open("ready_after_ms = never\n", false);
    sim_->record_accesses(true);
    EXPECT_EQ(tolp_powerup(), 0);
    EXPECT_EQ(waits(), 1u + 3000u);  // 100 ms off, as it was found powered, then the polls
    EXPECT_EQ(lptbyte, 0x0F);
}

TEST_F(Link, BitOrders)
{
    open();
    sim_->record_accesses(true);
    tolp_write_startbit();
    tolp_write_addressbyte(0xA6);
    auto bits = bits_on_rising_edges();
    // START's clock edge, eight address bits, the ACK clock.
    ASSERT_EQ(bits.size(), 10u);
    EXPECT_EQ(std::vector<int>(bits.begin() + 1, bits.begin() + 9), (std::vector<int>{1, 0, 1, 0, 0, 1, 1, 0}));
    tolp_write_stopbit();

    sim_->clear_accesses();
    tolp_write_data_byte(0x01);
    EXPECT_EQ(bits_on_rising_edges(), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
    sim_->clear_accesses();
    tolp_write_data_byte(0x80);
    EXPECT_EQ(bits_on_rising_edges(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Link, ReadBitSamplesBeforeItsPulse)
{
    open();
    sim_->record_accesses(true);
    tolp_read_bit();
    const auto& a = sim_->accesses();
    ASSERT_EQ(a.size(), 4u);  // the release (a control write), status read, two clock writes
    EXPECT_EQ(a[0].reg, 0x37A);
    EXPECT_EQ(a[1].reg, 0x379);
    EXPECT_EQ(a[2].reg, 0x378);
    EXPECT_TRUE(a[2].value & 0x80);
}

// Inside a byte of a transfer, a chip's bit after a 1 is read with the clock
// high (the line needs no rise, and the bit stays until the next fall);
// every other bit, and every bit of a settled read, with the clock low, as
// a rise must reach the chips before the clock does.
TEST_F(Link, AReadBitAfterAOneIsSampledWithTheClockHigh)
{
    open();
    constexpr std::uint8_t kByte = 0xB3;  // 1 1 0 0 1 1 0 1 on the bus, LSB first
    for (int socket = 0; socket < 2; ++socket) sim_->chip(socket)->memory()[0] = kByte;
    // The clock as each status read of the byte found it.
    auto clock_at_samples = [this] {
        std::vector<bool> high;
        bool clock = false;
        for (const auto& a : sim_->accesses()) {
            if (a.kind == 'w' && a.reg == 0x378) clock = a.value & 0x80;
            if (a.kind == 'r' && a.reg == 0x379) high.push_back(clock);
        }
        // The byte's own samples are the last eight: its NACK and the STOP read nothing.
        return high.size() < 8 ? high : std::vector<bool>(high.end() - 8, high.end());
    };
    std::uint8_t byte = 0;
    sim_->record_accesses(true);
    ASSERT_EQ(tolp_read(0xA6, 0, 1, &byte), 1);
    EXPECT_EQ(byte, kByte);
    EXPECT_EQ(clock_at_samples(), (std::vector<bool>{false, true, true, false, false, true, true, false}));
    sim_->clear_accesses();
    byte = 0;
    ASSERT_EQ(devlink::read_settled(&byte, 0, 1), 1);
    EXPECT_EQ(byte, kByte);
    EXPECT_EQ(clock_at_samples(), std::vector<bool>(8, false));
}

TEST_F(Link, SilentSocketCosts500Attempts)
{
    open("socket1 = empty\n");
    sim_->record_accesses(true);
    EXPECT_EQ(tolp_write_address(0xAE, 0, 0, 0), 0);
    EXPECT_EQ(waits(), 500u);
    EXPECT_EQ(tolp_devid(0xAE), 0xFFFF);
}

TEST_F(Link, ThirdAttemptSucceedsAfterTwoWaits)
{
    open("ack_on_attempt = 3\n");
    sim_->record_accesses(true);
    EXPECT_EQ(tolp_write_address(0xA6, 0, 0, 0), 1);
    EXPECT_EQ(waits(), 2u);
}

TEST_F(Link, SequentialReadCostsExactlyItsBits)
{
    open();
    sim_->record_accesses(true);
    ASSERT_EQ(tolp_read(0xA6, 0, 1, std::vector<std::uint8_t>(1).data()), 1);
    const auto r1 = count('r', 0x379) + count('r', 0x37A), w1 = count('w', 0x378) + count('w', 0x37A);
    sim_->clear_accesses();
    ASSERT_EQ(tolp_read(0xA6, 0, 11, std::vector<std::uint8_t>(11).data()), 1);
    const auto r11 = count('r', 0x379) + count('r', 0x37A), w11 = count('w', 0x378) + count('w', 0x37A);
    // Per byte: 8 read bits (a status read and two clock writes each, and the
    // release before the first) and one acknowledge bit (the data line
    // lowered, two clock writes): 3 accesses a clock, and the release.
    EXPECT_EQ(r11 - r1, 10u * 8);
    EXPECT_EQ(w11 - w1, 10u * (8 * 2 + 1 + 3));
}

TEST_F(Link, IdentificationAndNaming)
{
    open("nack_read_form = socket1\n");
    EXPECT_EQ(tolp_devid(0xA6), 0xF71E);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tolp_devid(0xAE), 0xFFFF);
    char name[16];
    tolp_device_by_id(0x991E, name);
    EXPECT_STREQ(name, "");
    tolp_device_by_id(0xF712, name);
    tolp_device_by_id(0xFFFF, name);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nTolp Error: No ACK to address write\n"
              "\nTolp Error: Unsupported ATMEL chip found on Tolp\n"
              "\nTolp Error: Unknown Flash Chip found on Tolp\n");
    tolp_device_by_id(0xF71E, name);
    EXPECT_STREQ(name, "AT17C010");
    EXPECT_EQ(tolp_size_by_id(0x371E), 0x10000u);
    EXPECT_EQ(tolp_size_by_id(0x731E), 0x40000u);
    EXPECT_EQ(tolp_size_by_id(0xF71E), 0x20000u);
    EXPECT_EQ(tolp_size_by_id(0xF71F), 0u);
    EXPECT_EQ(tolp_size_by_id(0xFFFF), 0u);
}

TEST_F(Link, PageWritesReachTheirChipAddress)
{
    open();
    std::uint8_t page[128];
    for (int i = 0; i < 128; ++i) page[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(tolp_write_block(0xA6, 0x20000 - 128, page), 1);
    ASSERT_EQ(tolp_write_block(0xAE, 0x10080, page), 1);
    EXPECT_EQ(sim_->chip(0)->memory()[0x1FF80 + 5], 5);
    EXPECT_EQ(sim_->chip(1)->memory()[0x10080 + 127], 127);
    EXPECT_EQ(sim_->chip(1)->memory()[0x00080], 0xFF);  // bit 16 was sent
}

TEST_F(Link, AnInterruptionWaitsForThePageWriteAndItsWriteCycle)
{
    // Run in a child process: an interruption leaves the process stopping.
    EXPECT_EXIT(
        {
            open();
            base::interrupt_install();
            std::raise(SIGTERM);  // arrives before the page write starts
            std::uint8_t page[128] = {};
            const int written = tolp_write_block(0xA6, 0x100, page);
            int signo = 0;
            try {
                tolp_inp(LPT_STATUS);
            } catch (const base::Interrupted& stop) {
                signo = stop.signo;
            }
            // Each fact on its own line, so that a failure shows which one broke.
            std::fprintf(stderr, "written=%d page_writes=%llu last_byte=%u\n", written,
                         static_cast<unsigned long long>(sim_->page_writes()), sim_->chip(0)->memory()[0x17F]);
            std::fprintf(stderr, "stopped by signal %d\n", signo);
            // The write cycle is waited for: the chip answers once the polling ends.
            devlink::finish_write_cycle();
            std::fprintf(stderr, "chip busy after the wait: %d\n", sim_->chip(0)->busy(sim_->now_ns()) ? 1 : 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "written=1 page_writes=1 last_byte=0\nstopped by signal 15\nchip busy after the wait: 0\n");
}

TEST_F(Link, LongOperationsRefuseWithoutSizes)
{
    open();
    dev0size = dev1size = 0;
    sim_->record_accesses(true);
    std::uint8_t buf[16];
    EXPECT_EQ(tolp_read_long(buf, 0, 16), 0);
    EXPECT_EQ(tolp_write_long(0, buf, 16), 0);
    EXPECT_TRUE(sim_->accesses().empty());
}

TEST_F(Link, LongWriteMergesAndSplits)
{
    open();
    auto& m0 = sim_->chip(0)->memory();
    for (std::size_t i = 0; i < 0x400; ++i) m0[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> data(0x200, 0xA5);
    const auto before = sim_->page_writes();
    ASSERT_EQ(tolp_write_long(0x110, data.data(), 0x200), 1);
    EXPECT_EQ(sim_->page_writes() - before, 5u);
    for (std::size_t i = 0x100; i < 0x380; ++i) {
        const bool inside = i >= 0x110 && i < 0x310;
        ASSERT_EQ(m0[i], inside ? 0xA5 : static_cast<std::uint8_t>(i * 7)) << std::hex << i;
    }
    // Inside one page: a single read-merge-write.
    std::uint8_t small[16];
    std::fill(small, small + 16, 0x3C);
    ASSERT_EQ(tolp_write_long(0x384, small, 16), 1);
    EXPECT_EQ(sim_->page_writes() - before, 6u);
    EXPECT_EQ(m0[0x383], static_cast<std::uint8_t>(0x383 * 7));
    EXPECT_EQ(m0[0x384], 0x3C);
    EXPECT_EQ(m0[0x394], static_cast<std::uint8_t>(0x394 * 7));
    // Across the socket boundary, page by page.
    std::vector<std::uint8_t> cross(0x100, 0x77);
    ASSERT_EQ(tolp_write_long(0x20000 - 0x80, cross.data(), 0x100), 1);
    EXPECT_EQ(m0[0x1FFFF], 0x77);
    EXPECT_EQ(sim_->chip(1)->memory()[0x7F], 0x77);
    EXPECT_EQ(sim_->chip(1)->memory()[0x80], 0xFF);
}

TEST_F(Link, RandomDataReadsBackAcrossTheSocketBoundary)
{
    open();
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> data(0x1000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t at = 0x20000 - 0x800;
    ASSERT_EQ(tolp_write_long(at, data.data(), static_cast<std::uint32_t>(data.size())), 1);
    std::vector<std::uint8_t> back(data.size());
    for (std::uint32_t off = 0; off < data.size(); off += 0x100)  // many transactions back to back
        ASSERT_EQ(tolp_read_long(back.data() + off, at + off, 0x100), 1);
    EXPECT_EQ(back, data);
    std::vector<std::uint8_t> one(0x20);
    ASSERT_EQ(tolp_read_long(one.data(), 0x20000 - 0x10, 0x20), 1);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), data.begin() + 0x7F0));
}

TEST_F(Link, ANackedDataByteEndsThePageWrite)
{
    open("nack_data_byte = 50\n");
    std::uint8_t page[128] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(tolp_write_block(0xA6, 0, page), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nTolp Error: Error writing data to Tolp device\n");
    EXPECT_EQ(sim_->page_writes(), 0u);
}

TEST_F(Link, SocketZeroEmptyMapsEverythingToSocketOne)
{
    open("socket0 = empty\n");
    std::uint8_t page[128];
    std::fill(page, page + 128, 0x12);
    ASSERT_EQ(tolp_write_long(0x400, page, 128), 1);
    EXPECT_EQ(sim_->chip(1)->memory()[0x400], 0x12);
}

// The last byte of a read is not acknowledged (one of the README's choices:
// acknowledged, the chip would go on driving): the chip lets go of the line,
// sees the STOP and is idle, for a one-byte read as for a long one, and the
// next addressing finds a free bus.
TEST_F(Link, LastByteOfAReadLeavesTheChipIdle)
{
    open();
    // The bytes after the last one read start with a 0 bit: a chip that was
    // acknowledged would drive the line low through the STOP.
    sim_->chip(0)->memory()[0x10] = 0x5A;
    sim_->chip(0)->memory()[0x11] = 0x5A;
    sim_->chip(0)->memory()[0x12] = 0x00;
    for (const std::uint32_t bytes : {1u, 2u}) {
        std::uint8_t buf[2] = {};
        ASSERT_EQ(tolp_read(SOCKET0_ADDRESS, 0x10, bytes, buf), 1) << bytes;
        EXPECT_EQ(buf[0], 0x5A) << bytes;
        EXPECT_TRUE(sim_->chip(0)->idle()) << bytes << ": the chip still talks after the STOP";
        EXPECT_EQ(tolp_write_address(SOCKET0_ADDRESS, 0, 0, 0), 1) << bytes;
        tolp_write_stopbit();
    }
}

// The status register is read-only: a write meant for it reaches no register,
// and is never taken as a write of the data register.
TEST_F(Link, AWriteToTheStatusRegisterWritesNothing)
{
    open("");
    sim_->record_accesses(true);
    tolp_outp(LPT_STATUS, 0xAA);
    for (const auto& a : sim_->accesses()) EXPECT_NE(a.kind, 'w') << std::hex << a.reg;
    tolp_outp(LPT_DATA, 0x0F);
    ASSERT_FALSE(sim_->accesses().empty());
    EXPECT_EQ(sim_->accesses().back().reg, 0x378);
}
