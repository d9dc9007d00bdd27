// The simulator's settings parser on any text: it accepts or refuses with a
// message naming the file and a line, and never crashes.
#include "sim/module_conf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::ModuleConf conf;
    std::string error;
    const bool ok = sim::parse_module_conf(text, "module.conf", conf, error);
    if (ok != error.empty()) std::abort();
    if (!ok && error.rfind("module.conf:", 0) != 0) std::abort();
    if (ok && (conf.ack_on_attempt == 0 || conf.target_clock_half_ns == 0)) std::abort();
    return 0;
}
