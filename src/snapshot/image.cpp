// Writing an image to a file through the crash-safe replacement.
#include "snapshot/image.h"

#include <cstring>

#include "support/crc32c.h"
#include "support/file_io.h"

namespace tovi::snapshot {

// Returns a copy of the planned header with each section's checksum filled in from its pieces; the
// image itself keeps its zero checksums.
Header checksummed_header(const Image& image) {
    Header header = image.header;
    checksum_sections(header, image.sections);
    return header;
}

// `out` must hold header.file_length bytes. Sections are copied at their planned offsets and each
// checksum is taken from the bytes just copied, so the header can only be encoded once every
// section is done.
void copy_image(const Image& image, char* out) {
    Header header = image.header;
    uint64_t position = header.header_length;
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const uint64_t offset = header.sections[i].offset;
        // Zeroes the padding between the previous section's end (or the header) and this section's
        // planned offset, so `out` matches a written file byte for byte.
        std::memset(out + position, 0, offset - position);
        position = offset;
        uint32_t crc = 0;
        // Step by step, so that each is checksummed while it is in the cache.
        constexpr size_t kStep = size_t{256} << 10;
        for (std::string_view piece : image.sections[i].pieces) {
            // For example, a 600 KiB piece goes as steps of 256, 256 and 88 KiB; substr clips the
            // last one.
            for (size_t done = 0; done < piece.size(); done += kStep) {
                const std::string_view step = piece.substr(done, kStep);
                std::memcpy(out + position, step.data(), step.size());
                crc = crc32c(crc, out + position, step.size());
                position += step.size();
            }
        }
        header.sections[i].crc = crc;
    }
    // Encoded only now, with every checksum known, and placed at the start of `out`.
    const std::string head = encode_header(header);
    std::memcpy(out, head.data(), head.size());
}

Status save_image(const std::string& path, const Image& image) {
    ReplaceStage stage = ReplaceStage::Open;
    // replace_file advances `stage` as it goes, so after a failure it tells whether the file could
    // not be created or could not be written.
    Status saved = replace_file(
        path, [&](ByteSink& sink) { return write_snapshot(sink, image.header, image.sections); }, stage);
    if (saved) return Ok{};
    return Error::with_cause(stage == ReplaceStage::Open ? "创建文件失败" : "写入文件失败", saved.take_error());
}

}  // namespace tovi::snapshot
