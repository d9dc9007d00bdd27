// backside: the module's 10-pin back side: the connector reader (RR), the compare (TEST)
// and the passthrough sender (P).
#pragma once

#include <cstdint>
#include <cstdio>

int fenk_read_raw(const char* filename, std::uint32_t bytes);
int fenk_read_and_compare_with(const char* filename);
int fenk_send_to_passthrough(const char* filename);
// What serving the file came to.
struct Served {
    bool target_seen = false;  // the target clocked or reset
    // Passes of the serving loop further apart than the target clock's
    // shortest half period seen: its edges may have gone unseen.
    bool edges_may_be_missed = false;
    std::uint64_t gap_ns = 0, half_period_ns = 0;  // the gap that did it, and that half period
};
Served fenk_send_data(std::FILE* f1);
