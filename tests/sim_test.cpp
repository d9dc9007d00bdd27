// The module simulator, driven line by line without the system's bus code.
#include "harness.h"
#include "sim/simulator.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

using harness::Workspace;

namespace {

// Drives the module's lines through the three registers, as a bus master would.
class Lines {
public:
    explicit Lines(const std::string& conf = "")
    {
        ws_.module_conf(conf);
        std::string error;
        sim_ = sim::Simulator::open(ws_.sim(), error);
        if (!sim_) throw std::runtime_error(error);
    }
    sim::Simulator& sim() { return *sim_; }
    const Workspace& ws() const { return ws_; }

    void program_mode()
    {
        sim_->write_control(0x00);
        data_ = 0x0F;
        sim_->write_data(data_);
        sim_->wait_ms(20);  // past the ready delay
    }
    void sda(bool release) { sim_->write_control(release ? 0x00 : 0x02); }
    void scl(bool high)
    {
        data_ = static_cast<std::uint8_t>(high ? data_ | 0x80 : data_ & 0x7F);
        sim_->write_data(data_);
    }
    bool line() { return sim_->read_status() & 0x20; }
    void start() { sda(true), scl(true), sda(false), scl(false); }
    void stop() { sda(false), scl(true), sda(true), scl(false); }
    void bit(bool b) { sda(b), scl(true), scl(false); }
    bool read_bit()
    {
        sda(true);
        bool v = line();
        scl(true), scl(false);
        return v;
    }
    bool send_msb(std::uint8_t b)
    {
        for (int i = 7; i >= 0; --i) bit((b >> i) & 1);
        return !read_bit();
    }
    bool send_lsb(std::uint8_t b)
    {
        for (int i = 0; i < 8; ++i) bit((b >> i) & 1);
        return !read_bit();
    }
    std::uint8_t recv_lsb(bool ack)
    {
        std::uint8_t b = 0;
        for (int i = 0; i < 8; ++i) b = static_cast<std::uint8_t>(b | (read_bit() << i));
        bit(!ack);
        return b;
    }
    bool address(std::uint8_t dev, std::uint32_t a)
    {
        start();
        return send_msb(dev) && send_msb(static_cast<std::uint8_t>((a >> 16) & 1)) &&
               send_msb(static_cast<std::uint8_t>(a >> 8)) && send_msb(static_cast<std::uint8_t>(a));
    }
    std::vector<std::uint8_t> read(std::uint8_t dev, std::uint32_t a, int n)
    {
        std::vector<std::uint8_t> out;
        if (!address(dev, a)) return out;
        start();
        if (!send_msb(static_cast<std::uint8_t>(dev | 1))) return out;
        for (int i = 0; i < n; ++i) out.push_back(recv_lsb(i + 1 < n));
        stop();
        return out;
    }

private:
    Workspace ws_;
    std::unique_ptr<sim::Simulator> sim_;
    std::uint8_t data_ = 0;
};

}  // namespace

TEST(Sim, StartAddressAndAck)
{
    Lines l("socket1 = empty\n");
    l.program_mode();
    l.start();
    EXPECT_TRUE(l.send_msb(0xA6));
    l.stop();
    l.start();
    EXPECT_FALSE(l.send_msb(0xAE));  // empty socket
    l.stop();
    l.start();
    EXPECT_FALSE(l.send_msb(0xA2));  // nobody's address
}

TEST(Sim, PageWriteCommitsAtStopWrapsAndStartsAWriteCycle)
{
    Lines l;
    l.program_mode();
    ASSERT_TRUE(l.address(0xA6, 0x0170));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(l.send_lsb(static_cast<std::uint8_t>(0x10 + i)));
    auto& mem = l.sim().chip(0)->memory();
    EXPECT_EQ(mem[0x170], 0xFF);  // nothing before the STOP
    l.stop();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mem[0x170 + i], 0x10 + i);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mem[0x100 + i], 0x20 + i);  // wrapped within the page
    EXPECT_EQ(mem[0x180], 0xFF);
    EXPECT_EQ(l.sim().page_writes(), 1u);

    l.start();
    EXPECT_FALSE(l.send_msb(0xA6));  // in its write cycle
    l.sim().wait_ms(5);
    l.start();
    EXPECT_TRUE(l.send_msb(0xA6));
}

TEST(Sim, PowerLostInTheWriteCycleTearsThePage)
{
    // Power off during the write cycle leaves half the page programmed; after
    // the cycle the page is whole.
    for (bool wait_first : {false, true}) {
        Lines l;
        l.program_mode();
        ASSERT_TRUE(l.address(0xA6, 0x0200));
        for (int i = 0; i < 128; ++i) ASSERT_TRUE(l.send_lsb(0x00));
        l.stop();
        if (wait_first) l.sim().wait_ms(5);
        l.sim().write_data(0x00);  // power off
        const auto& mem = l.sim().chip(0)->memory();
        int programmed = 0;
        for (int i = 0; i < 128; ++i) programmed += mem[0x200 + i] == 0x00;
        EXPECT_EQ(programmed, wait_first ? 128 : 64) << wait_first;
    }
}

// A dip of the power shorter than the chips' power-on reset needs leaves them
// as they were: the page they were being sent is still taken at the STOP.
// A longer one resets them, and the STOP finds nothing to write.
TEST(Sim, ShortPowerDipDoesNotResetTheChips)
{
    for (const auto& [off_us, written] : {std::pair{500u, true}, std::pair{2000u, false}}) {
        Lines l("ready_after_ms = 0\n");
        l.program_mode();
        ASSERT_TRUE(l.address(0xA6, 0x0500));
        for (int i = 0; i < 128; ++i) ASSERT_TRUE(l.send_lsb(0x11));
        l.sim().write_data(0x00);  // power off, clock low
        l.sim().wait_us(off_us);
        l.sim().write_data(0x0F);  // power back
        l.stop();
        EXPECT_EQ(l.sim().page_writes(), written ? 1u : 0u) << off_us;
        EXPECT_EQ(l.sim().chip(0)->memory()[0x500], written ? 0x11 : 0xFF) << off_us;
    }
}

// A STOP after any of the first seven bits of a data byte starts no write
// cycle: the chip commits only whole bytes, at a STOP after an acknowledge.
TEST(Sim, StopInsideAByteStartsNoWriteCycle)
{
    for (int bits = 1; bits <= 7; ++bits) {
        Lines l;
        l.program_mode();
        ASSERT_TRUE(l.address(0xA6, 0x0300));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.send_lsb(0x00));
        for (int i = 0; i < bits; ++i) l.bit(false);
        l.stop();
        EXPECT_EQ(l.sim().page_writes(), 0u) << bits;
        EXPECT_EQ(l.sim().chip(0)->memory()[0x300], 0xFF) << bits;
        l.start();
        EXPECT_TRUE(l.send_msb(0xA6)) << bits;  // no write cycle: it answers at once
    }
}

// A real module keeps every page whose write cycle started, and the port keeps
// its registers, whatever becomes of the program: the state folder follows at
// once, not only at a clean end of the run.
TEST(Sim, ProgrammedPagesAndPowerReachTheFolderAtOnce)
{
    Lines l;
    l.program_mode();
    EXPECT_EQ(harness::read_file(l.ws().sim() + "/port.state"), "data 0x0F control 0x00\n");
    ASSERT_TRUE(l.address(0xA6, 0x0400));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(l.send_lsb(0x5A));
    l.stop();
    std::string chip = harness::read_file(l.ws().sim() + "/socket0.bin");
    ASSERT_EQ(chip.size(), 131072u);
    EXPECT_EQ(chip.substr(0x400, 128), std::string(128, '\x5A'));
    EXPECT_EQ(chip.substr(0x480, 128), std::string(128, '\xFF'));

    // Power lost in the next write cycle: the torn page is what the file keeps.
    l.sim().wait_ms(5);
    ASSERT_TRUE(l.address(0xA6, 0x0480));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(l.send_lsb(0x00));
    l.stop();
    l.sim().write_data(0x00);
    chip = harness::read_file(l.ws().sim() + "/socket0.bin");
    EXPECT_EQ(chip.substr(0x480, 128), std::string(64, '\0') + std::string(64, '\xFF'));
    EXPECT_EQ(harness::read_file(l.ws().sim() + "/port.state"), "data 0x00 control 0x00\n");
}

// A port that dies right after a page's STOP (the kernel's dead port: the
// module loses the power it took from the data lines) cuts that page's write
// cycle: the page is torn in the chip file, as a real one may be.
TEST(Sim, APortThatDiesInAWriteCycleLeavesItsPageTorn)
{
    const auto write_page = [](Lines& l) {
        l.program_mode();
        if (!l.address(0xA6, 0x0400)) return false;
        for (int i = 0; i < 128; ++i)
            if (!l.send_lsb(0x5A)) return false;
        l.stop();
        return true;
    };
    std::uint64_t stop_ns = 0;
    {
        Lines l("write_cycle_ms = 5\n");
        ASSERT_TRUE(write_page(l));
        stop_ns = l.sim().now_ns();
    }
    Lines l("write_cycle_ms = 5\ndies_at_us = " + std::to_string(stop_ns / 1000 + 1) + "\n");
    ASSERT_TRUE(write_page(l));
    l.sim().wait_ms(10);
    const std::string chip = harness::read_file(l.ws().sim() + "/socket0.bin");
    EXPECT_EQ(chip.substr(0x400, 128), std::string(64, '\x5A') + std::string(64, '\xFF'));
    // Without the port's death the same page is whole.
    Lines whole("write_cycle_ms = 5\n");
    ASSERT_TRUE(write_page(whole));
    whole.sim().wait_ms(10);
    EXPECT_EQ(harness::read_file(whole.ws().sim() + "/socket0.bin").substr(0x400, 128), std::string(128, '\x5A'));
}

// In configuration mode the data line carries the back side's stream: while
// the reset is held it reads high, whatever the stream's first bit is, and
// once it is released the stream's bits.
TEST(Sim, ResetHeldInConfigurationModeReadsTheDataLineHigh)
{
    Lines l("socket1 = empty\n");
    l.sim().chip(0)->memory()[0] = 0x00;  // the stream's first bit: 0
    l.sim().write_control(sim::lines::CONFIGURATION);
    l.sim().write_data(sim::lines::POWER | sim::lines::RESET);
    l.sim().wait_ms(20);  // past the ready delay
    EXPECT_TRUE(l.sim().read_status() & sim::lines::DATA);
    l.sim().write_data(sim::lines::POWER);
    EXPECT_FALSE(l.sim().read_status() & sim::lines::DATA);
}

TEST(Sim, SequentialReadWrapsAtTheChipsEnd)
{
    Lines l;
    auto& mem = l.sim().chip(1)->memory();
    mem[0x1FFFE] = 0x11, mem[0x1FFFF] = 0x22, mem[0] = 0x33, mem[1] = 0x44;
    l.program_mode();
    EXPECT_EQ(l.read(0xAE, 0x1FFFE, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST(Sim, AnAcknowledgedLastByteKeepsTheChipDrivingAndHidesTheStop)
{
    Lines l;
    auto& mem = l.sim().chip(0)->memory();
    mem[0] = 0x5A, mem[1] = 0x00;
    l.program_mode();
    ASSERT_TRUE(l.address(0xA6, 0));
    l.start();
    ASSERT_TRUE(l.send_msb(0xA7));
    EXPECT_EQ(l.recv_lsb(true), 0x5A);  // acknowledged: the chip goes on with 0x00
    l.stop();
    EXPECT_FALSE(l.line());  // still driving: the STOP was not seen
    // A not-acknowledged last byte releases the line and the STOP is seen.
    Lines m;
    m.sim().chip(0)->memory()[0] = 0x5A;
    m.sim().chip(0)->memory()[1] = 0x00;
    m.program_mode();
    EXPECT_EQ(m.read(0xA6, 0, 1), std::vector<std::uint8_t>{0x5A});
    EXPECT_TRUE(m.line());
    m.start();
    EXPECT_TRUE(m.send_msb(0xA6));
}

TEST(Sim, FaultKeys)
{
    {
        Lines l("ack_on_attempt = 3\n");
        l.program_mode();
        for (int attempt = 1; attempt <= 3; ++attempt) {
            l.start();
            EXPECT_EQ(l.send_msb(0xA6), attempt == 3) << attempt;
        }
    }
    {
        Lines l("nack_read_form = socket1\n");
        l.program_mode();
        ASSERT_TRUE(l.address(0xAE, 0));
        l.start();
        EXPECT_FALSE(l.send_msb(0xAF));
        EXPECT_EQ(l.read(0xA6, 0, 1).size(), 1u);
    }
    {
        Lines l("nack_data_byte = 50\n");
        l.program_mode();
        ASSERT_TRUE(l.address(0xA6, 0));
        for (int i = 1; i <= 50; ++i) EXPECT_EQ(l.send_lsb(0), i != 50) << i;
    }
    {
        Lines l("stuck_bit = 0x20005:3:1\n");
        l.program_mode();
        EXPECT_EQ(l.read(0xAE, 5, 1), std::vector<std::uint8_t>{0xFF});
        l.sim().chip(1)->memory()[5] = 0x00;
        EXPECT_EQ(l.read(0xAE, 4, 2), (std::vector<std::uint8_t>{0xFF, 0x08}));
    }
    {
        Lines l("ready_after_ms = never\n");
        l.program_mode();
        l.sim().wait_ms(5000);
        EXPECT_FALSE(l.sim().read_status() & 0x08);
        l.start();
        EXPECT_FALSE(l.send_msb(0xA6));
    }
    {
        Lines l("write_cycle_ms = never\nblank = 0x00\n");
        l.program_mode();
        EXPECT_EQ(l.sim().chip(0)->memory()[0], 0x00);
        ASSERT_TRUE(l.address(0xA6, 0));
        ASSERT_TRUE(l.send_lsb(1));
        l.stop();
        l.sim().wait_ms(100000);
        l.start();
        EXPECT_FALSE(l.send_msb(0xA6));
    }
}

TEST(Sim, ReadyComesAfterTheDelay)
{
    Lines l("ready_after_ms = 7\n");
    l.sim().write_data(0x0F);
    l.sim().wait_ms(6);
    EXPECT_FALSE(l.sim().read_status() & 0x08);
    l.sim().wait_ms(1);
    EXPECT_TRUE(l.sim().read_status() & 0x08);
}

TEST(Sim, BadSettingsAndStateFilesAreRefused)
{
    struct Case {
        std::string conf;
        std::string error;
    };
    const Case cases[] = {
        {"# fine\nsocket0 = AT17C010\nfoo = 1\n", "module.conf:3: unknown key 'foo'"},
        // clang-format off
        {"ready_after_ms = soon\n", "module.conf:1: bad value 'soon' for ready_after_ms: give a number of milliseconds up to 1000000000, or never"},
        {"stuck_bit = 1:9:1\n", "module.conf:1: bad value '1:9:1' for stuck_bit: give ADDR:BIT:VALUE, ADDR up to 0x7FFFF, BIT 0 to 7, VALUE 0 or 1"},
        // clang-format on
        {"socket1 = AT17C040\n",
         "module.conf:1: bad value 'AT17C040' for socket1: give AT17C512, AT17C010, AT17C020 or empty"},
        {"target\n", "module.conf:1: expected 'key = value', found 'target'"},
        {std::string("blank = 0\0x1\n", 14), "module.conf:1: a NUL byte"},
        {"target = on\nsocket1 = empty\n\ntarget = off\n", "module.conf:4: target is given twice, here and on line 1"},
        // One quantity in two units is one key given twice.
        {"dies_at_ms = 5\ndies_at_us = 7000\n", "module.conf:2: dies_at_us is given twice, here and on line 1"},
        {"late_from_ms = 5\nlate_taa_ns = 4000\nlate_socket = 2\n",
         "module.conf:3: bad value '2' for late_socket: give 0, 1 or both"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.module_conf(c.conf);
        std::string error;
        EXPECT_EQ(sim::Simulator::open(ws.sim(), error), nullptr) << c.conf;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A chip file that is not its chip's size, for each chip.
    for (const auto& [chip, size] : {std::pair{"AT17C512", 65536}, {"AT17C010", 131072}, {"AT17C020", 262144}}) {
        Workspace ws;
        ws.module_conf(std::string("socket0 = ") + chip + "\n");
        harness::write_file(ws.sim() + "/socket0.bin", std::string(1000, '\0'));
        std::string error;
        EXPECT_EQ(sim::Simulator::open(ws.sim(), error), nullptr);
        EXPECT_NE(error.find("socket0.bin holds 1000 bytes, its chip holds " + std::to_string(size) +
                             ": refusing a torn chip file"),
                  std::string::npos)
            << chip << ": " << error;
        EXPECT_EQ(harness::read_file(ws.sim() + "/socket0.bin").size(), 1000u);  // left as it was
    }
    // A chip file that is no regular file, or far too big, is refused before
    // it is read: it would grow memory without end, or block.
    for (const char* kind : {"zero", "fifo", "sparse"}) {
        Workspace ws;
        ws.module_conf("");
        const std::string chip = ws.sim() + "/socket0.bin";
        const std::string k = kind;
        if (k == "zero") {
            ASSERT_EQ(::symlink("/dev/zero", chip.c_str()), 0);
        } else if (k == "fifo") {
            ASSERT_EQ(::mkfifo(chip.c_str(), 0644), 0);
        } else {
            harness::write_file(chip, "");
            ASSERT_EQ(::truncate(chip.c_str(), 4LL << 30), 0);
        }
        std::string error;
        EXPECT_EQ(sim::Simulator::open(ws.sim(), error), nullptr) << kind;
        const std::string expected = std::string(kind) == "sparse"
                                         ? chip + " holds 4294967296 bytes, more than the 131072 it may: refusing it."
                                         : chip + " is no regular file: refusing it.";
        EXPECT_NE(error.find(expected), std::string::npos) << kind << ": " << error;
    }
    {
        Workspace ws;
        std::string error;
        EXPECT_EQ(sim::Simulator::open(ws.path("no/such/folder"), error), nullptr);
        EXPECT_EQ(error, "Simulator state folder " + ws.path("no/such/folder") + " cannot be made: its folder " +
                             ws.path("no/such") + " is not there (only the state folder itself is made).");
    }
}

TEST(Sim, StateIsSavedOnlyWhenChangedAndWhole)
{
    Lines l;
    l.program_mode();
    ASSERT_TRUE(l.address(0xA6, 0x80));
    l.send_lsb(0x42);
    l.stop();
    ASSERT_TRUE(l.sim().close());
    const std::string chip0 = harness::read_file(l.ws().sim() + "/socket0.bin");
    ASSERT_EQ(chip0.size(), 131072u);
    EXPECT_EQ(chip0[0x80], 0x42);
    EXPECT_EQ(harness::read_file(l.ws().sim() + "/port.state"), "data 0x0F control 0x00\n");
    EXPECT_FALSE(harness::exists(l.ws().sim() + "/socket0.bin.tmp"));
}

// A target starts its reset when the module is powered, serves, and stops when
// the power goes; one powered by the module (target_restarts) starts afresh at
// the next power-up, as after the kernel's probe of a port has powered it.
TEST(Target, StartsAfreshAtAPowerUpOnlyWhenPoweredByTheModule)
{
    for (const bool restarts : {false, true}) {
        Lines l(std::string("target = on\n") + (restarts ? "target_restarts = on\n" : ""));
        sim::Simulator& s = l.sim();
        s.write_data(0x0F);
        EXPECT_NE(s.read_status() & 0x10, 0) << "reset at the first power-up";
        s.wait_ms(1);  // past its reset of four clock periods
        EXPECT_EQ(s.read_status() & 0x10, 0);
        s.write_data(0x00);
        s.wait_ms(1);
        s.write_data(0x0F);
        EXPECT_EQ((s.read_status() & 0x10) != 0, restarts) << "restarts " << restarts;
    }
}

// The words of module.conf are taken in any case, as the command words are.
TEST(Sim, SettingWordsAreTakenInAnyCase)
{
    sim::ModuleConf conf;
    std::string error;
    ASSERT_TRUE(
        sim::parse_module_conf("target = ON\nsocket1 = Empty\nsocket0 = at17c010\nready_after_ms = Never\n"
                               "timing = STRICT\nnack_read_form = Socket0\n",
                               "module.conf", conf, error))
        << error;
    EXPECT_TRUE(conf.target);
    EXPECT_TRUE(conf.timing_misbehaves);
    EXPECT_EQ(conf.ready_after_ms, sim::NEVER);
    EXPECT_EQ(conf.socket_bytes[1], 0u);
    EXPECT_EQ(conf.socket_bytes[0], 0x20000u);
    EXPECT_EQ(conf.nack_read_form, 0);
}

// docs/simulator.md's key table is the parser's: a row for every key, and
// no other, each with what the parser says the key accepts.
TEST(Sim, TheDocsKeyTableIsTheParsers)
{
    const std::string page = harness::read_file(TOLP_SOURCE_DIR "/docs/simulator.md");
    const std::size_t head = page.find("| Key | Accepts | Default | What it models |");
    ASSERT_NE(head, std::string::npos);
    std::map<std::string, std::string> rows;  // key: its Accepts cell
    for (std::size_t at = page.find('\n', page.find('\n', head) + 1) + 1; page.compare(at, 3, "| `") == 0;
         at = page.find('\n', at) + 1) {
        const std::string row = page.substr(at, page.find('\n', at) - at);
        const std::size_t key_end = row.find('`', 3), accepts = row.find("| ", key_end) + 2;
        const std::string key = row.substr(3, key_end - 3);
        EXPECT_EQ(rows.count(key), 0u) << key << " twice";
        rows[key] = row.substr(accepts, row.find(" |", accepts) - accepts);
    }
    const auto keys = sim::module_conf_keys();
    EXPECT_EQ(rows.size(), keys.size());
    for (const sim::ModuleConfKey& k : keys) {
        ASSERT_EQ(rows.count(k.name), 1u) << k.name << " has no row";
        EXPECT_EQ(rows[k.name], k.accepts) << k.name;
    }
}

// A module.conf saved with CR LF line ends (edited on Windows) reads as its
// LF form: the CR is no part of a value.
TEST(Sim, ACrLfModuleConfReadsAsItsLfForm)
{
    const std::string lf = "socket1 = empty\nblank = 0x00\nwrite_cycle_ms = 7\n# a comment\ntarget = on\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    sim::ModuleConf a, b;
    std::string error;
    ASSERT_TRUE(sim::parse_module_conf(lf, "module.conf", a, error)) << error;
    ASSERT_TRUE(sim::parse_module_conf(crlf, "module.conf", b, error)) << error;
    EXPECT_EQ(b.socket_bytes[1], 0u);
    EXPECT_EQ(b.blank, 0x00);
    EXPECT_EQ(b.write_cycle_ms, 7u);
    EXPECT_TRUE(b.target);
    EXPECT_EQ(a.socket_bytes[1], b.socket_bytes[1]);
    EXPECT_EQ(a.blank, b.blank);
    EXPECT_EQ(a.write_cycle_ms, b.write_cycle_ms);
}

// Numbers are decimal, a leading 0 a digit like any other, or hexadecimal
// after 0x: never octal.
TEST(Sim, NumbersAreDecimalOrHexadecimal)
{
    for (const auto& [text, blank, cycle] : {std::tuple{"blank = 010\nwrite_cycle_ms = 08\n", 10, 8u},
                                             std::tuple{"blank = 0x1F\nwrite_cycle_ms = 0X0a\n", 0x1F, 10u},
                                             std::tuple{"blank = 0\nwrite_cycle_ms = 0009\n", 0, 9u}}) {
        sim::ModuleConf conf;
        std::string error;
        ASSERT_TRUE(sim::parse_module_conf(text, "module.conf", conf, error)) << text << error;
        EXPECT_EQ(conf.blank, blank) << text;
        EXPECT_EQ(conf.write_cycle_ms, cycle) << text;
    }
    for (const char* text : {"blank = 0x\n", "blank = 0x-1\n", "blank = 1e3\n", "blank = +5\n", "blank = 0b1\n",
                             "write_cycle_ms = 5 ms\n", "blank = 0x100\n"}) {
        sim::ModuleConf conf;
        std::string error;
        EXPECT_FALSE(sim::parse_module_conf(text, "module.conf", conf, error)) << text;
    }
}

// tBUF, the bus free time from a STOP to the next START: the bus's profiles
// always wait longer already, so it is checked here with no floor at all. Too
// short a gap is counted as its own kind, and only then.
TEST(SimTiming, ABusFreeTimeTooShortIsCounted)
{
    Lines l("socket1 = empty\nport_access_ns = 100\n");
    l.program_mode();
    l.sim().wait_ns(5000);
    EXPECT_TRUE(l.address(0xA6, 0));
    l.stop();
    EXPECT_EQ(l.sim().timing_violations(sim::kBusFree), 0u);
    EXPECT_TRUE(l.address(0xA6, 0));  // three accesses after the STOP
    EXPECT_EQ(l.sim().timing_violations(sim::kBusFree), 1u);
    l.stop();
    l.sim().wait_ns(1300);  // the 400 kHz parts' tBUF
    EXPECT_TRUE(l.address(0xA6, 0));
    EXPECT_EQ(l.sim().timing_violations(sim::kBusFree), 1u);
    l.stop();
}
