// The simulator's line trace decodes with a standard I2C protocol decoder.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(Trace, DecodesWithSigrokI2c)
{
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup.sh installs it)";
    harness::Workspace ws;
    auto r = ws.run({"I"}, {"TOLP_TRACE=" + ws.path("i.vcd")});
    ASSERT_EQ(r.status, 0);
    const std::string head = ws.read("i.vcd").substr(0, 200);
    EXPECT_EQ(head.find("$scope"), std::string::npos);
    EXPECT_NE(head.find("$var wire 1 ! scl $end"), std::string::npos);

    const std::string cmd =
        "sigrok-cli -i '" + ws.path("i.vcd") + "' -I vcd -P i2c:scl=scl:sda=sda -A i2c=addr-data 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    // The bus check (S 30, not acknowledged, P), then both identifications:
    // S A6 04 00 00 Sr A7 byte byte P, then the same for AE.
    const char* expected[] = {"i2c-1: Address write: 18", "i2c-1: Address write: 53", "i2c-1: Data write: 04",
                              "i2c-1: Address read: 53",  "i2c-1: Address write: 57", "i2c-1: Address read: 57"};
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;

    const std::string all = "sigrok-cli -i '" + ws.path("i.vcd") + "' -I vcd -P i2c:scl=scl:sda=sda -A i2c 2>&1";
    p = ::popen(all.c_str(), "r");
    std::string events;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) events.append(buf, n);
    ::pclose(p);
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = events.find(what); at != std::string::npos; at = events.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(": Start\n"), 3u);
    EXPECT_EQ(count(": Start repeat\n"), 2u);
    EXPECT_EQ(count(": Stop\n"), 3u);
    EXPECT_EQ(count(": NACK\n"), 3u);  // the unused address, and the last byte of each read
}
