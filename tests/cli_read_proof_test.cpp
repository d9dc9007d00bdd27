// R's proof of what it read: chips that turn late in the middle of a read,
// on one socket or both, and chips that see the line rise later than the
// port does, never give status 0 with an image that differs from the module.
#include "harness.h"
#include "link/read_proof.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using harness::Workspace;

namespace {

// The changes of level in the bit stream of data[from, from + n), and from the
// bit before it, counted bit by bit.
unsigned changes_bit_by_bit(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t n)
{
    unsigned changes = 0;
    int before = from == 0 ? -1 : data[from - 1] & 1;
    for (std::size_t i = from; i < from + n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const int level = (data[i] >> bit) & 1;
            if (before >= 0 && level != before) ++changes;
            before = level;
        }
    return changes;
}

// A module of random bytes, written by W with no fault set.
std::string load_random_module(const Workspace& ws)
{
    const std::string image = harness::random_bytes(262144, 45);
    ws.module_conf("");
    ws.write("in.bin", image);
    EXPECT_EQ(ws.run({"W", "in.bin"}).status, 0);
    return image;
}

}  // namespace

// The window with the most changes of level (none has more, counted bit by
// bit), and the start of a run of 0xFF that ends the kilobyte.
TEST(ReadProof, SpansAreWhereALateChipWouldMisread)
{
    std::vector<std::uint8_t> sparse(1024, 0x00);
    for (std::size_t i = 600; i < 604; ++i) sparse[i] = 0x55;
    std::vector<std::uint8_t> random(1024);
    const std::string bytes = harness::random_bytes(1024, 7);
    for (std::size_t i = 0; i < 1024; ++i) random[i] = static_cast<std::uint8_t>(bytes[i]);
    for (const auto* data : {&sparse, &random}) {
        const auto spans = devlink::proof_spans(data->data(), 1024);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].bytes, 8u);
        const unsigned found = changes_bit_by_bit(*data, spans[0].offset, 8);
        for (std::size_t at = 0; at + 8 <= 1024; ++at) EXPECT_LE(changes_bit_by_bit(*data, at, 8), found) << at;
    }
    EXPECT_LE(devlink::proof_spans(sparse.data(), 1024)[0].offset, 600u);
    EXPECT_GE(devlink::proof_spans(sparse.data(), 1024)[0].offset + 8, 604u);

    // Data, then 0xFF to the end: the byte before the run and the seven after.
    std::vector<std::uint8_t> tail(1024, 0xFF);
    for (std::size_t i = 0; i < 100; ++i) tail[i] = static_cast<std::uint8_t>(i * 37);
    auto spans = devlink::proof_spans(tail.data(), 1024);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1], (devlink::ProofSpan{99, 8}));
    // All 0xFF (an erased kilobyte): one span; a run that meets the first
    // window: one span over both.
    const std::vector<std::uint8_t> blank(1024, 0xFF);
    EXPECT_EQ(devlink::proof_spans(blank.data(), 1024), (std::vector<devlink::ProofSpan>{{0, 8}}));
    std::vector<std::uint8_t> early(1024, 0xFF);
    early[0] = 0x55;
    early[1] = 0xAA;
    EXPECT_EQ(devlink::proof_spans(early.data(), 1024), (std::vector<devlink::ProofSpan>{{0, 9}}));  // 0-7 and 1-8
    // Fewer bytes than a window.
    EXPECT_EQ(devlink::proof_spans(early.data(), 3), (std::vector<devlink::ProofSpan>{{0, 3}}));
}

// Chips that turn late from some moment of the read on (R takes some 12 s
// of modelled time): both sockets, socket 1 alone, a little later, in the
// very last kilobyte. Each read is exact with 0, the console naming the kilobyte
// from which it was read settled; a chip later than any settled sample ends
// with 255, its message, and a .partial that holds only what was proven.
TEST(ReadProof, ChipsThatTurnLateAreReadExactlyOrRefused)
{
    // The very last kilobyte: 30 ms before a sound R's end (a kilobyte
    // takes some 50 ms).
    long last_ms = 0;
    {
        Workspace ws;
        load_random_module(ws);
        auto r = ws.run({"R", "out.bin"}, {"TOLP_SIM_STATS=1"});
        ASSERT_EQ(r.status, 0);
        last_ms = static_cast<long>(std::stod(harness::sim_stat(r.err, "modelled_s")) * 1000) - 30;
    }
    struct Case {
        std::string conf;
        bool exact;
    };
    const Case cases[] = {
        {"late_from_ms = 2000\nlate_taa_ns = 4000\n", true},
        {"late_from_ms = 2000\nlate_taa_ns = 4000\nlate_socket = 1\n", true},
        {"late_from_ms = 6000\nlate_taa_ns = 2500\n", true},
        {"late_from_ms = " + std::to_string(last_ms) + "\nlate_taa_ns = 4000\nlate_socket = 1\n", true},
        {"late_from_ms = 2000\nlate_taa_ns = 50000\n", false},
    };
    for (const Case& c : cases) {
        Workspace ws;
        const std::string image = load_random_module(ws);
        ws.module_conf(c.conf);
        auto r = ws.run({"R", "out.bin"});
        if (c.exact) {
            EXPECT_EQ(r.status, 0) << c.conf << r.err;
            EXPECT_TRUE(ws.read("out.bin") == image) << c.conf;
            EXPECT_NE(r.err.find("answers later than the bus reads it (kilobyte "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 255) << c.conf;
            EXPECT_NE(r.err.find("could not be read, even with settled samples: try a slower bus (TOLP_BUS=slow)"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(ws.has("out.bin"));
            const std::string partial = ws.read("out.bin.partial");
            EXPECT_GT(partial.size(), 0u);
            EXPECT_TRUE(partial == image.substr(0, partial.size())) << c.conf;
        }
    }
    // DIR and READ read the same way: what they list and split is the module.
    Workspace ws;
    const std::string image = load_random_module(ws);
    ASSERT_EQ(ws.run({"R", "good.bin"}).status, 0);
    ASSERT_EQ(ws.run({"READ", "good"}).status, 0);
    std::string listing = ws.read("good.lst");
    for (std::size_t at = listing.find("good."); at != std::string::npos; at = listing.find("good.", at))
        listing.replace(at, 5, "X.");
    ws.module_conf(cases[0].conf);
    auto read = ws.run({"READ"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(ws.read("X.lst"), listing);
    const std::string listed = ws.run({"L", "good.bin"}).out;
    ws.module_conf(cases[1].conf);
    auto dir = ws.run({"DIR"});
    EXPECT_EQ(dir.status, 0) << dir.err;
    ASSERT_GE(dir.out.size(), listed.size());
    EXPECT_EQ(dir.out.substr(dir.out.size() - listed.size()), listed);
}

// Chips that see the released line high later than the port (their 0.7 VCC
// against a port that switches at 1.4 V: 3.66 times its rise), under strict
// timing, in every profile, at ISA and PCIe speeds: R is exact with 0, or
// ends with 255.
TEST(ReadProof, AChipThresholdPastThePortsNeverMisreads)
{
    const std::string confs[] = {"sda_rise_ns = 1000\nsda_rise_chip_ns = 3660\nport_access_ns = 1000\n",
                                 "sda_rise_ns = 600\nsda_rise_chip_ns = 2196\nport_access_ns = 300\n"};
    for (const std::string& conf : confs) {
        for (const char* profile : {"auto", "standard", "fast", "slow"}) {
            Workspace ws;
            const std::string image = load_random_module(ws);
            ws.module_conf("timing = strict\n" + conf);
            auto r = ws.run({"R", "out.bin"}, {std::string("TOLP_BUS=") + profile});
            ASSERT_TRUE(r.status == 0 || r.status == 255) << profile << conf;
            if (r.status == 0) {
                EXPECT_TRUE(ws.read("out.bin") == image) << profile << " " << conf;
            }
        }
    }
}
