// Writing an image to a file through the crash-safe replacement.
#include "snapshot/image.h"

#include "support/file_io.h"

namespace tovi::snapshot {

Status save_image(const std::string& path, const Image& image) {
    ReplaceStage stage = ReplaceStage::Open;
    Status saved = replace_file(
        path, [&](ByteSink& sink) { return write_snapshot(sink, image.header, image.sections); }, stage);
    if (saved) return Ok{};
    return Error::with_cause(stage == ReplaceStage::Open ? "创建文件失败" : "写入文件失败", saved.take_error());
}

}  // namespace tovi::snapshot
