// The whole module memory into an image file (R) and an image file into the
// module with a read-back check of every kilobyte (W).
#pragma once

int fenk_read_tolp(const char* filename);
int fenk_write_to_tolp(const char* filename);
