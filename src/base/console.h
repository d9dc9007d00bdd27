// base: the services every layer uses (console, files, byte order,
// interruption). This file: the console message convention. A message is
// formatted into prbuf and printed with cpr (the console: standard error,
// unbuffered, bytes unchanged) or pr (standard output, so it can be redirected).
//
// The layer's failures: a bool after a console message (or with errno set,
// for the quiet forms); a signal as base::Interrupted.
#pragma once

#include <cstddef>

constexpr std::size_t PRBUF_SIZE = 255;
extern char prbuf[PRBUF_SIZE];

// Print prbuf on the console / on standard output.
void cpr();
void pr();

// Format into prbuf and print. A message that does not fit in prbuf is printed
// whole all the same (prbuf then holds its beginning).
void cprf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void prf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Unformatted writes of a whole text.
void console_write(const char* text, std::size_t len);

// While one is alive, console text is held and written in blocks of about 4
// KiB, and the rest when it ends: a tool that prints a line in pieces for each
// of thousands of records costs a write per block, not three per record. Only
// for work that is quick between lines (no progress shown with "\r"). An
// interruption ends it before its message is printed.
class ConsoleLines {
public:
    ConsoleLines();
    ~ConsoleLines();
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

private:
    bool owner_ = false;
};

// Sends what would go to standard output to the console instead, for a run
// whose output file is written down standard output (R /dev/stdout >
// copy.bin): the copy then holds the image and nothing else.
void standard_output_to_console();

// How the console shows a long command's progress (TOLP_PROGRESS): each step
// over the last on one line (console, the default), each on a line of its
// own (lines), or none (off: only the lines that stay, such as the last one).
enum class ConsoleProgress { console, lines, off };
void set_console_progress(ConsoleProgress form);
// Writes what the console still holds (a progress step held for its end).
void console_end();

void stdout_write(const char* text, std::size_t len);
// Flushes standard output; false when any write to it failed, with the
// errno of the first that did (taken when it failed).
bool flush_standard_output(int& error);
// A line that a user waits for (a prompt, a step done): written and flushed at
// once, also when standard output is a pipe.
void stdout_line(const char* text);
