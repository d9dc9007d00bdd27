#include "base/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

char prbuf[PRBUF_SIZE];

namespace {

std::string* g_lines = nullptr;   // console text held back by a ConsoleLines
bool g_stdout_is_output = false;  // standard output carries an output file
int g_stdout_error = 0;           // the errno of the first write to standard output that failed

// Keeps the cause of standard output's first failure, before any later call
// changes errno.
void note_stdout_failure()
{
    if (g_stdout_error == 0 && std::ferror(stdout)) g_stdout_error = errno ? errno : EIO;
}

void write_console_raw(const char* text, std::size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a broken console
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

// The console's progress in a form for logs. A progress step is the text
// after a lone CR: on a terminal the next step overwrites it. With `lines`
// each step goes on a line of its own (and a last line that repeats the last
// step is not repeated); with `off` only the text that stays (ended by a line
// end) is written.
struct ProgressLines {
    ConsoleProgress form = ConsoleProgress::console;
    bool cr_pending = false;  // a CR was the last byte: a line end or a lone CR
    bool in_step = false;     // text is held as a step
    bool at_line_start = true;
    std::string step, last_step;

    void emit(const char* text, std::size_t len)
    {
        if (len == 0) return;
        write_console_raw(text, len);
        at_line_start = text[len - 1] == '\n';
    }
    void emit_line(const std::string& text)
    {
        const std::string line = text + "\r\n";
        emit(line.data(), line.size());
    }
    static std::string trimmed(const std::string& s)
    {
        const std::size_t end = s.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : s.substr(0, end + 1);
    }
    // A CR, LF or CR LF: the held step stays as a line.
    void line_end(const char* end, std::size_t len)
    {
        if (!in_step) return emit(end, len);
        const std::string held = trimmed(step);
        in_step = false;
        step.clear();
        if (form == ConsoleProgress::lines && held == last_step && !held.empty()) return;  // shown already
        if (!held.empty()) return emit_line(held);
        emit(end, len);
    }
    // A lone CR: the held step is overwritten by the next.
    void lone_cr()
    {
        if (in_step) {
            const std::string held = trimmed(step);
            if (form == ConsoleProgress::lines && !held.empty()) {
                emit_line(held);
                last_step = held;
            }
            step.clear();
        } else if (!at_line_start) {
            emit("\r\n", 2);
        }
        in_step = true;
    }
    void write(const char* text, std::size_t len)
    {
        std::size_t plain = 0;  // start of the run of bytes written as they are
        for (std::size_t i = 0; i < len; ++i) {
            const char c = text[i];
            if (cr_pending) {
                cr_pending = false;
                if (c == '\n') {
                    line_end("\r\n", 2);
                    plain = i + 1;
                    continue;
                }
                lone_cr();
            }
            if (c != '\r' && c != '\n') {
                if (in_step) step += c;
                continue;
            }
            if (!in_step) emit(text + plain, i - plain);
            plain = i + 1;
            if (c == '\r')
                cr_pending = true;
            else
                line_end("\n", 1);
        }
        if (!in_step) emit(text + plain, len - plain);
    }
    // What a run's last text left open: a pending CR, a step without its end.
    void close_open_line()
    {
        if (cr_pending) {
            cr_pending = false;
            lone_cr();
        }
        if (in_step) line_end("", 0);
    }
    ~ProgressLines() { close_open_line(); }
};

ProgressLines& progress_lines()
{
    static ProgressLines lines;
    return lines;
}

void write_console(const char* text, std::size_t len)
{
    ProgressLines& lines = progress_lines();
    if (lines.form == ConsoleProgress::console) return write_console_raw(text, len);
    lines.write(text, len);
}

void flush_lines()
{
    if (!g_lines || g_lines->empty()) return;
    write_console(g_lines->data(), g_lines->size());
    g_lines->clear();
}

}  // namespace

void console_write(const char* text, std::size_t len)
{
    if (!g_lines) return write_console(text, len);
    g_lines->append(text, len);
    // The text is appended whole before the size is checked, so a block can pass 4096: 4000 bytes
    // held and 200 more go out as 4200.
    if (g_lines->size() >= 4096) flush_lines();
}

ConsoleLines::ConsoleLines()
{
    // The outermost object makes the buffer and owns it; a nested one finds it there, and its end
    // writes nothing.
    if (!g_lines) {
        g_lines = new std::string;
        owner_ = true;
    }
}

ConsoleLines::~ConsoleLines()
{
    if (!owner_) return;
    flush_lines();
    delete g_lines;
    g_lines = nullptr;
}

void standard_output_to_console() { g_stdout_is_output = true; }

void set_console_progress(ConsoleProgress form) { progress_lines().form = form; }

void console_end()
{
    flush_lines();
    progress_lines().close_open_line();
}

void stdout_write(const char* text, std::size_t len)
{
    if (g_stdout_is_output) return console_write(text, len);
    errno = 0;
    if (std::fwrite(text, 1, len, stdout) < len) note_stdout_failure();
}

void stdout_line(const char* text)
{
    if (g_stdout_is_output) return console_write(text, std::strlen(text));
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) note_stdout_failure();
}

bool flush_standard_output(int& error)
{
    errno = 0;
    if (std::fflush(stdout) != 0) note_stdout_failure();
    error = g_stdout_error != 0 ? g_stdout_error : std::ferror(stdout) ? EIO : 0;
    return error == 0;
}

void cpr() { console_write(prbuf, std::strlen(prbuf)); }
void pr() { stdout_write(prbuf, std::strlen(prbuf)); }

namespace {

// Formats into prbuf; when the text is longer, into `overflow`. Returns the text.
__attribute__((format(printf, 3, 0))) const char* format_message(std::string& overflow, std::size_t& len,
                                                                 const char* fmt, va_list ap)
{
    va_list again;
    // The first vsnprintf uses up ap, so the second pass over a long message needs a copy taken
    // beforehand.
    va_copy(again, ap);
    int n = std::vsnprintf(prbuf, PRBUF_SIZE, fmt, ap);
    if (n < 0) {
        va_end(again);
        prbuf[0] = '\0';
        len = 0;
        return prbuf;
    }
    len = static_cast<std::size_t>(n);
    // The count leaves out the terminator: 254 characters still fit in prbuf, while 255 do not and
    // are formatted again into 256 bytes.
    if (len < PRBUF_SIZE) {
        va_end(again);
        return prbuf;
    }
    overflow.resize(len + 1);
    std::vsnprintf(overflow.data(), overflow.size(), fmt, again);
    va_end(again);
    return overflow.data();
}

}  // namespace

namespace {

__attribute__((format(printf, 2, 0))) void print_formatted(void (*sink)(const char*, std::size_t), const char* fmt,
                                                           va_list ap)
{
    std::string overflow;
    std::size_t len = 0;
    const char* text = format_message(overflow, len, fmt, ap);
    sink(text, len);
}

}  // namespace

void cprf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_formatted(console_write, fmt, ap);
    va_end(ap);
}

void prf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_formatted(stdout_write, fmt, ap);
    va_end(ap);
}
