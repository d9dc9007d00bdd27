// The simulator's state folder: held locked for the run, its files read at
// the start and written back whole (a temporary file renamed over the old one)
// at the end, the chip files open for the run so that each programmed page is
// stored as it is programmed. A store that fails is kept, and reported at the
// end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class StateFolder {
public:
    StateFolder() = default;
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
    ~StateFolder();

    // Makes the folder on first use and locks it; removes the temporary files
    // of a run that was killed while saving. False with `error` on failure.
    bool open(const std::string& dir, std::string& error);
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Reads a file of the folder whole; a file that is not there gives true
    // with `exists` false. Anything but a regular file of at most max_size
    // bytes is refused before it is read (a link to /dev/zero, a FIFO, a huge
    // sparse file would grow memory or block).
    bool read(const std::string& name, std::size_t max_size, std::vector<std::uint8_t>& out, bool& exists,
              std::string& error) const;
    // Writes a file of the folder whole; a failure is kept for error().
    bool store(const std::string& name, const void* data, std::size_t n);

    // Opens the chip file of a socket for the run, made first from `memory`
    // when it is new.
    bool open_chip_file(int socket, const std::vector<std::uint8_t>& memory, bool is_new, std::string& error);
    // Stores n bytes of a chip's memory at `offset` in its chip file.
    void store_chip_bytes(int socket, const std::uint8_t* bytes, std::size_t n, std::uint32_t offset);
    // Closes the chip files; every failure so far is then in error().
    void close_chip_files();

    // The first store that failed, or "".
    const std::string& error() const { return store_error_; }

private:
    void keep_error(const std::string& error);

    std::string dir_;
    int lock_fd_ = -1;
    int chip_fd_[2] = {-1, -1};
    std::string store_error_;
};

// The names of the files in the folder.
constexpr const char* kModuleConf = "module.conf";
constexpr const char* kPortState = "port.state";
constexpr const char* kTargetFile = "target.bin";
// The name of a socket's chip file.
std::string chip_file_name(int socket);
// The names of every file the simulator keeps in its folder.
std::vector<std::string> state_file_names();

}  // namespace sim
