// What the command-line tests expect of the program and the simulated module:
// the banner, the module line of I, the progress lines of R and W, the test
// image of MT, and the module's contents as the simulator saved them.
#pragma once

#include "harness.h"
#include "image_data.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace expected {

inline const std::string kBanner = "TOLP Manager 1.0.0 for Linux\r\n";
inline const std::string kFull = "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n";

inline std::string read_progress(int kb)
{
    std::string s;
    for (int i = 1; i <= kb; ++i) s += "\r" + std::to_string(i) + "K Read OK";
    return s + "\r" + std::to_string(kb) + "K Read OK\r\n";
}

inline std::string write_progress(int kb)
{
    std::string s;
    for (int i = 1; i <= kb; ++i) s += "\r" + std::to_string(i) + "K Written OK ";
    return s + "\r" + std::to_string(kb) + "K Written OK\r\n";
}

// MT's test image, written from its format: eight records behind eight '?'
// (with 18 bytes of filler after the first), then a zero byte, over a pattern
// whose cell at offset p (8 bytes) holds p as seven decimal digits and a zero.
inline std::string test_image(int kb)
{
    std::string s;
    for (long p = 0; p < static_cast<long>(kb) * 1024; p += 8) {
        char cell[24];
        std::snprintf(cell, sizeof cell, "%07ld", p);
        s.append(cell, 8);  // the seven digits and their terminating zero (every offset is below 10,000,000)
    }
    using images::record;
    const std::string xshow = std::string("\x31\x00\x05xshow", 8) + "#xshow\t\t- Output 5678h to port 82h\r\n" +
                              "\xB8\x78\x56\xE7\x82\xCB\x90";
    std::string t =
        std::string(8, '?') +
        record(0x01, 0x19991101, 0x1740, "Execute (out 80h,1234h)", 0x0100, "\xB8\x34\x12\xE7\x80\xCB", 0xD3D7) +
        "qweqweqweqweqweqwe" + record(0x04, 0x19991101, 0x1740, "Con. cmd \"XSHOW\"", 0x0100, xshow, 0x4F43) +
        record(0x02, 0x19991027, 0x1940, "Console to NUL", 0x0100, std::string(1, '\0'), 0x0000) +
        record(0x03, 0x19991027, 0x1940, "\"inb 80\"", 0x0100, "inb 80", 0x499D) +
        record(0x02, 0x19991027, 0x1940, "Console to AUX", 0x0100, "\x01", 0x1021) +
        record(0x03, 0x19991027, 0x1940, "\"inb 82\"", 0x0100, "inb 82", 0x69DF) +
        record(0x00, 0x19991027, 0x1940, "Start console", 0x0100, "") +
        record(0x05, 0x19991027, 0x1940, "Stop executing", 0x0100, "") + std::string(1, '\0');
    if (kb > 0) s.replace(0, t.size(), t);
    return s;
}

// Both sockets as the simulator saved them, socket 0 first.
inline std::string module(const harness::Workspace& ws)
{
    return harness::read_file(ws.sim() + "/socket0.bin") + harness::read_file(ws.sim() + "/socket1.bin");
}

}  // namespace expected
