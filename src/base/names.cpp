/*
 * Splits and joins path names as plain text around the last '/', without asking the file system.
 * folder_of keeps that slash, so a name can be appended to its result directly.
 */
#include "base/names.h"

#include <cstring>

namespace base {

std::string folder_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<std::size_t>(slash - path + 1)) : std::string();
}

const char* own_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string output_base_name(const char* filename)
{
    const std::string own = own_name(filename);
    const std::size_t dot = own.find('.', 1);
    return folder_of(filename) + (dot == std::string::npos ? own : own.substr(0, dot));
}

std::string beside(const std::string& folder, const char* name)
{
    return name[0] == '/' ? std::string(name) : folder + name;
}

bool join_name(char* out, const std::string& base, const char* suffix)
{
    std::size_t len = base.size() + std::strlen(suffix);
    // One byte is kept for the terminator: 250 and 4 characters fit, 251 and 4 do not and leave
    // out empty.
    if (len > NAME_SIZE - 1) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, base.data(), base.size());
    std::strcpy(out + base.size(), suffix);
    return true;
}

}  // namespace base
