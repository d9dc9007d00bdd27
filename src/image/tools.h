// image: the record format, the listing line, and the image tools that work
// on files alone. The image tools: workers of L, XB, MB, X and M. Each returns 0 on
// success and -1 after printing why it failed; inside the layer a read of a
// field or body gives ReadResult, and a step a bool after its message.
#pragma once

int fenk_list(const char* filename);
int fenk_extractb(const char* filename);
int fenk_makebinb(const char* filename);
int fenk_extract(const char* filename);
int fenk_makebin(const char* filename);

namespace image {

// XB and MB on a composite's working image, which has no name of its own:
// XB reads the image from `read_from` and MB writes it to `write_to` (each a
// /proc/self/fd name), while every output name and message is made from
// `filename` as for the tools themselves.
int split_bodies(const char* filename, const char* read_from);
int build_from_bodies(const char* listing, const char* write_to);

// Whether the base name of `filename` fits the name column of a listing,
// which XB and X name their outputs by (a builder would read back a name cut
// at its first space); false after the message. READ checks it before it
// reads the module.
bool base_fits_listing(const char* filename);

}  // namespace image
