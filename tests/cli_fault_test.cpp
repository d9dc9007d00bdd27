// Every fault of the simulated module against every device command, through
// the built program. The table gives the exit status each case must end with;
// the whole console, standard output and the files each run left are compared
// with tests/data/faults/<fault>.txt (TOLP_UPDATE_EXPECTED=1 rewrites those
// files from the program, for a change that is meant).
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using harness::Workspace;

namespace {

const std::vector<std::vector<std::string>> kCommands = {
    {"I"},           {"R", "r.bin"},    {"W", "t.bin"},           {"DIR"},        {"READ"}, {"WRITE"},
    {"MT", "m.bin"}, {"TEST", "t.bin"}, {"RR", "rr.bin", "5000"}, {"P", "p.bin"},
};
constexpr std::size_t kCommandCount = 10;

struct Fault {
    const char* name;
    const char* conf;
    // Exit status per command, in the order of kCommands:
    // I, R, W, DIR, READ, WRITE, MT, TEST, RR, P.
    std::array<int, kCommandCount> status;
};

// 255 is the −1 of a failed command. The back side (TEST, RR) and the target
// (P) do not use the two-wire bus, so its faults do not reach them; RR cannot
// tell what the data line carries, so it never fails for the module.
// clang-format off
const Fault kFaults[] = {
    {"healthy", "", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"socket0_empty", "socket0 = empty\n", {0, 0, 255, 0, 0, 0, 0, 255, 0, 0}},
    {"no_chips", "socket0 = empty\nsocket1 = empty\n", {255, 255, 255, 255, 255, 255, 255, 255, 0, 0}},
    {"never_ready", "ready_after_ms = never\n", {255, 255, 255, 255, 255, 255, 255, 255, 0, 0}},
    {"write_cycle_never_ends", "write_cycle_ms = never\n", {0, 0, 255, 0, 0, 255, 0, 0, 0, 0}},
    {"socket0_no_read_form", "nack_read_form = socket0\n", {255, 255, 255, 255, 255, 255, 255, 0, 0, 0}},
    {"data_byte_refused", "nack_data_byte = 50\n", {0, 0, 255, 0, 0, 255, 0, 0, 0, 0}},
    {"answers_too_late", "ack_on_attempt = 501\n", {255, 255, 255, 255, 255, 255, 255, 0, 0, 0}},
    // A body bit of the second record (the 'x' of its "xshow") reads 1.
    {"stuck_bit", "stuck_bit = 0x6e:0:1\n", {0, 0, 255, 0, 0, 255, 0, 255, 0, 0}},
    {"no_target", "target = off\n", {0, 0, 0, 0, 0, 0, 0, 0, 0, 255}},
    // The target stops clocking after 100 bytes; the simulated user then ends P
    // with a key, as P asks.
    {"target_stops_early", "target_bytes = 100\n", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"target_resets", "target_reset_at_bit = 1000\n", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};
// clang-format on

std::string escaped(const std::string& bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        // clang-format off
        if (c == '\\') s += "\\\\";
        else if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n\n";
        // clang-format on
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else
            s += static_cast<char>(c);
    }
    return s;
}

// The module and the files a run starts with: the test image in both sockets,
// its size file, its records with bodies split into a listing X.lst and body
// files, the image itself as t.bin, and its first 4 KiB as p.bin for P.
void seed(const Workspace& ws, const Fault& fault)
{
    const std::string image = expected::test_image(256);
    ws.write("X.bin", image);
    if (ws.run({"XB", "X.bin"}).status != 0) throw std::runtime_error("XB failed");
    std::remove(ws.path("X.bin").c_str());
    // MB stamps a record without a body with the time of the build: only the
    // records with bodies stay, so that what WRITE writes is the same at any
    // time of day.
    std::string listing, kept;
    listing = ws.read("X.lst");
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = listing.find('\n', at) + 1;
        const std::string line = listing.substr(at, end - at);
        if (line.rfind("NO_FILE ", 0) != 0) kept += line;
        at = end;
    }
    ws.write("X.lst", kept);
    ws.write("t.bin", image);
    ws.write("p.bin", image.substr(0, 4096));
    ws.write("dev_size.txt", "262144\n");
    // A target, unless the fault is about the target's own setting.
    const std::string conf = fault.conf;
    const bool sets_target = conf.rfind("target =", 0) == 0 || conf.find("\ntarget =") != std::string::npos;
    ws.module_conf(std::string(sets_target ? "" : "target = on\n") + conf);
    harness::write_file(ws.sim() + "/socket0.bin", image.substr(0, 128 * 1024));
    harness::write_file(ws.sim() + "/socket1.bin", image.substr(128 * 1024));
}

// What a run changed: files made, changed or deleted (name and size), and the
// bytes of the module that differ from the test image.
std::string changes(const std::map<std::string, std::string>& before, const Workspace& ws)
{
    std::string s;
    const auto after = ws.files();
    for (const auto& [name, bytes] : after) {
        auto it = before.find(name);
        if (it == before.end())
            s += "made " + name + " " + std::to_string(bytes.size()) + "\n";
        else if (it->second != bytes)
            s += "changed " + name + " " + std::to_string(bytes.size()) + "\n";
    }
    for (const auto& [name, bytes] : before)
        if (!after.count(name)) s += "deleted " + name + "\n";
    const std::string image = expected::test_image(256);
    const std::string module = expected::module(ws);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < module.size() && i < image.size(); ++i) differ += module[i] != image[i];
    s += "module bytes changed " + std::to_string(differ) + "\n";
    return s;
}

// How a row is named in test output: its fault and its module.conf.
void PrintTo(const Fault& f, std::ostream* os)
{
    std::string conf = f.conf;
    for (auto& ch : conf)
        if (ch == '\n') ch = ';';
    *os << f.name << " (" << (conf.empty() ? "no module.conf" : conf) << ")";
}

class ModuleFault : public ::testing::TestWithParam<Fault> {};

}  // namespace

TEST_P(ModuleFault, EveryDeviceCommand)
{
    const Fault& fault = GetParam();
    std::string report;
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const auto& args = kCommands[i];
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        Workspace ws;
        seed(ws, fault);
        const auto before = ws.files();
        auto r = ws.run(args);
        EXPECT_EQ(r.status, fault.status[i]) << fault.name << ": " << line << "\n" << r.err << r.out;
        EXPECT_FALSE(r.killed) << line;
        report += "## " + line + "\nstatus " + std::to_string(r.status) + "\n-- console\n" + escaped(r.err) +
                  "\n-- stdout\n" + escaped(r.out) + "\n-- changes\n" + changes(before, ws) + "\n";
    }
    const std::string path = std::string(TOLP_TEST_DATA) + "/faults/" + fault.name + ".txt";
    if (const char* update = std::getenv("TOLP_UPDATE_EXPECTED"); update && std::string(update) == "1") {
        harness::write_file(path, report);
        return;
    }
    ASSERT_TRUE(harness::exists(path)) << path;
    EXPECT_EQ(report, harness::read_file(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });
