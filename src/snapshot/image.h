// Image: a snapshot ready to be written, as a planned header and the
// sections' pieces of memory (the object's own arrays where they can be
// written as they are, scratch buffers where not).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "snapshot/container.h"
#include "support/error.h"

namespace tovi::snapshot {

struct Image {
    Header header;
    std::vector<SectionData> sections;
    // Bytes built for the image itself; the pieces may point into them (a
    // deque, so that adding one never moves another).
    std::deque<std::string> scratch;
    // Keeps memory that pieces point into alive while the image is written.
    std::shared_ptr<const void> keep_alive;

    // Lays out the header once every section is in place. Its checksums
    // stay 0 until the image is written (write_snapshot, copy_image) or
    // checksummed_header() computes them.
    void plan(Kind kind, const Fields& fields) { header = lay_out_snapshot(kind, fields, sections); }
};

// The image's header with every section's checksum (one pass over them).
Header checksummed_header(const Image& image);

// The image's bytes, exactly as a file of it holds them, written to `out`
// (header.file_length bytes); each piece is checksummed as it is copied.
void copy_image(const Image& image, char* out);

// Replaces the file at `path` with the image, as crash-safely as
// persist_index: an unnamed temporary file in the same directory, synced,
// renamed over the target, the directory synced; a failure leaves the old
// file whole. Errors come with the context "创建文件失败" or "写入文件失败".
Status save_image(const std::string& path, const Image& image);

}  // namespace tovi::snapshot
