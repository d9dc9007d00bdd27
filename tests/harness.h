// Runs the built tolp in a fresh temporary folder and captures everything it
// leaves: standard output, the console (standard error), the exit status and
// the files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace harness {

struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
std::string bytes(std::initializer_list<int> values);

// A temporary working folder with a simulator state folder "sim" inside it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string sim() const { return dir_ + "/sim"; }
    void write(const std::string& name, const std::string& bytes) const { write_file(path(name), bytes); }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    bool has(const std::string& name) const { return exists(path(name)); }
    // Every file in the folder (the simulator's folder left out), name to bytes.
    std::map<std::string, std::string> files() const;
    void module_conf(const std::string& text) const;

    // Runs tolp with these arguments; TOLP_PORT=sim:<dir>/sim and TZ=UTC unless
    // `env` overrides them (an entry "NAME=" removes NAME). Standard input is /dev/null.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

private:
    std::string dir_;
};

}  // namespace harness
