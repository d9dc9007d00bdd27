// backside: the module's 10-pin back side: the connector reader (RR), the compare (TEST)
// and the passthrough sender (P).
#pragma once

#include <cstdint>
#include <cstdio>

int fenk_read_raw(const char* filename, std::uint32_t bytes);
int fenk_read_and_compare_with(const char* filename);
int fenk_send_to_passthrough(const char* filename);
// Serves the open file; false when the target never clocked nor reset.
bool fenk_send_data(std::FILE* f1);
