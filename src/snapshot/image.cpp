// Writing an image to a file through the crash-safe replacement.
#include "snapshot/image.h"

#include <cstring>

#include "support/file_io.h"

namespace tovi::snapshot {

void copy_image(const Image& image, char* out) {
    const std::string head = encode_header(image.header);
    std::memcpy(out, head.data(), head.size());
    uint64_t position = head.size();
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const uint64_t offset = image.header.sections[i].offset;
        std::memset(out + position, 0, offset - position);
        position = offset;
        for (std::string_view piece : image.sections[i].pieces) {
            if (piece.empty()) continue;
            std::memcpy(out + position, piece.data(), piece.size());
            position += piece.size();
        }
    }
}

Status save_image(const std::string& path, const Image& image) {
    ReplaceStage stage = ReplaceStage::Open;
    Status saved = replace_file(
        path, [&](ByteSink& sink) { return write_snapshot(sink, image.header, image.sections); }, stage);
    if (saved) return Ok{};
    return Error::with_cause(stage == ReplaceStage::Open ? "创建文件失败" : "写入文件失败", saved.take_error());
}

}  // namespace tovi::snapshot
