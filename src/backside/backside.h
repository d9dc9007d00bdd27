// backside: the module's 10-pin back side: the connector reader (RR), the compare (TEST)
// and the passthrough sender (P). Each worker returns 0 on success and -1
// after printing why it failed.
#pragma once

#include "backside/clock_watch.h"

#include <cstdint>
#include <cstdio>

int fenk_read_raw(const char* filename, std::uint32_t bytes);
int fenk_read_and_compare_with(const char* filename);
int fenk_send_to_passthrough(const char* filename);
namespace backside {
// What serving the file came to.
struct Served {
    bool target_seen = false;  // the target clocked or reset
    // What the looks at the target's clock proved, with their figures.
    ClockWatch::Verdict verdict = ClockWatch::Verdict::sound;
    ClockWatch watch;
};
}  // namespace backside
backside::Served fenk_send_data(std::FILE* f1);
