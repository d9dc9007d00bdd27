// image: the record format, the listing line, and the image tools that work
// on files alone. The image tools: workers of L, XB, MB, X and M. Each returns 0 on
// success and -1 after printing why it failed.
#pragma once

int fenk_list(const char* filename);
int fenk_extractb(const char* filename);
int fenk_makebinb(const char* filename);
int fenk_extract(const char* filename);
int fenk_makebin(const char* filename);

namespace image {

// Whether the base name of `filename` fits the name column of a listing,
// which XB and X name their outputs by (a builder would read back a name cut
// at its first space); false after the message. READ checks it before it
// reads the module.
bool base_fits_listing(const char* filename);

}  // namespace image
