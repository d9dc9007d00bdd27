// A scratch folder for the fuzz targets that work on files: made once, entered
// as the working folder, and emptied before every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Enters the scratch folder (made on first use) and removes every file in it.
void scratch_reset();
// Writes a file in the scratch folder; aborts the run when that fails.
void scratch_write(const std::string& name, const std::uint8_t* data, std::size_t size);
// The bytes of a file in the scratch folder ("" when it is missing).
std::string scratch_read(const std::string& name);

}  // namespace fuzz
