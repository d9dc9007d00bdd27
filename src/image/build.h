// What the image tools share: the opening steps of the extractors (XB, X) and
// of the builders (MB, M); and for the builders: reading the listing line by line,
// refusing listings that would overwrite their own inputs, and counted writes
// to the image with the output counter.
#pragma once

#include "image/record.h"
#include "image/record_scan.h"

#include <cstdio>
#include <string>

constexpr std::size_t LINE_SIZE = 1024;  // a listing line holds at most 1023 characters

// Reads the next line of the list into buf (at most LINE_SIZE - 1 characters),
// its line feed removed. False when the list ends: no more lines, or an empty
// line. `holds_nul` tells whether the line holds a NUL byte, which would cut it
// short as text.
bool fenk_next_listing_line(std::FILE* listing, char (&buf)[LINE_SIZE], bool& holds_nul);

// True (after a message) when a read of the listing failed: the list then
// ended early, and the image would lack the lines after it.
bool fenk_listing_read_failed(std::FILE* listing, const char* listing_name);

// True (after a message) when the listing itself, or a file that one of its
// lines names, is the output about to be created: building would destroy it.
// The listing is read to its end of list and rewound.
bool fenk_listing_clashes_with_output(std::FILE* listing, const char* listing_name, const char* output);

// Writes n bytes to the image and adds what was stored to counter. On a short
// write prints `message` (a format with one %08lX) with the counter as it stood
// before the write, and returns false.
bool fenk_write_counted(OutFile& out, const void* data, std::size_t n, std::int32_t& counter, const char* message);

// Copies a record body of body_len bytes from `in` to the image and computes
// its CRC from 0. `read` goes up by the bytes read, `counter` by the bytes the
// image took. Stops at the first byte that does not come or is not taken.
ChunkRead fenk_copy_body(std::FILE* in, std::int32_t body_len, OutFile& image, std::int32_t& read,
                         std::int32_t& counter, std::uint16_t& crc);

// Extractors: checks the name, forms the listing name (base name + suffix),
// refuses an image that is its own listing, empties the listing and opens the
// image. Returns the image, or nullptr after the message.
std::FILE* fenk_open_extraction(const char* filename, const char* list_suffix, std::string& base, char* listname);

// Builders: checks the name, forms the image name (base name + ".bin"), opens
// the listing, refuses a listing that would be overwritten, creates the image.
// Returns the listing, or nullptr after the message.
std::FILE* fenk_open_build(const char* filename, char* outname, OutFile& image);
