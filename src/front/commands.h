// The command front end: banner, usage text, command table and dispatch.
#pragma once

extern const char usagetxt[];
extern const char bannertxt[];

// The program's entry: runs one command and returns its exit status.
int tolp_main(int argc, char** argv);
