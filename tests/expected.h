// What the command-line tests expect of the program and the simulated module:
// the banner, the module line of I, the progress lines of R and W, the test
// image of MT, and the module's contents as the simulator saved them.
#pragma once

#include "harness.h"
#include "image/test_image.h"

#include <cstdint>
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

inline std::string test_image(int kb)
{
    std::string s(static_cast<std::size_t>(kb) * 1024, '\0');
    for (int k = 0; k < kb; ++k)
        fenk_fill_test_kilobyte(reinterpret_cast<std::uint8_t*>(&s[static_cast<std::size_t>(k) * 1024]), k);
    return s;
}

// Both sockets as the simulator saved them, socket 0 first.
inline std::string module(const harness::Workspace& ws)
{
    return harness::read_file(ws.sim() + "/socket0.bin") + harness::read_file(ws.sim() + "/socket1.bin");
}

}  // namespace expected
