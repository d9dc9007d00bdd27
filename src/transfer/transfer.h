// transfer: the module's whole memory to and from image files. R reads it
// into an image, W writes an image with a read-back check of every kilobyte,
// MT makes a test image sized to the module; DIR, READ and WRITE chain a
// transfer with an image tool on a working image that has no name. Each returns 0 on success
// and -1 after printing why it failed.
#pragma once

// R. When the module fails part-way, what was read is kept as filename +
// ".partial" unless keep_partial is false (a temporary image).
int fenk_read_tolp(const char* filename, bool keep_partial = true);
int fenk_write_to_tolp(const char* filename);
int fenk_make_testbin(const char* filename);

namespace transfer {
// DIR: the module read into an image without a name, listed, and the image
// gone (kept as "tolpdir.bin", or the next free "tolpdir-N.bin", when the
// listing fails).
int list_directory();
// READ: the module read into base.bin and split into base.lst and body files.
int read_to_listing(const char* base);
// WRITE: base.bin built from base.lst and its body files, and written.
int write_from_listing(const char* base);

// R into a composite's working image, which has no name of its own: the
// image is written to `write_to` (a /proc/self/fd name), and named as
// `filename` on the console.
int read_image(const char* filename, const char* write_to, bool keep_partial);

// W of a composite's working image, which has no name of its own: the image
// is read from `read_from` (a /proc/self/fd name), and named as `filename`.
int write_image(const char* filename, const char* read_from);

}  // namespace transfer
