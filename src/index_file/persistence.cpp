// persist_index and load_index without Python: file handling around the
// index file writer and reader.
#include "index_file/persistence.h"

#include <optional>

#include "index_file/index_reader.h"
#include "index_file/index_writer.h"
#include "support/file_io.h"
#include "support/wall_clock.h"

namespace tovi::index_file {

Status save_index(const AnchorStore& store, const std::string& path) {
    ReplaceStage stage = ReplaceStage::Open;
    Status saved =
        replace_file(path, [&](ByteSink& sink) { return serialize_anchors(store, sink); }, stage);
    if (saved) return Ok{};
    const char* context = stage == ReplaceStage::Open ? "创建文件失败" : "序列化失败";
    return Error::with_cause(context, saved.take_error());
}

Status load_index(AnchorStore& store, const std::string& path) {
    Result<PathState> state = query_path(path);
    if (!state) return Error::with_cause("打开文件失败", state.take_error());
    if (state.value() == PathState::Missing) return Ok{};

    Result<UniqueFd> file = open_for_reading(path);
    if (!file) return Error::with_cause("打开文件失败", file.take_error());

    // Anchors go into the store as they are read. A wrong length is only
    // remembered: a reading error later in the file still takes precedence,
    // and the store is discarded by the caller on any failure.
    std::optional<Error> wrong_length;
    const uint64_t dimension = store.dimension();
    FdSource source(file.value().get());
    // Every anchor of the file is created at the time of the load.
    const double time = wall_clock_seconds();
    // Elements beyond the dimension are only counted: a wrong length costs
    // no memory however long the vector.
    Status read = read_anchors(source, [&](IntentAnchor& anchor, uint64_t vector_length) {
        if (wrong_length) return;
        if (vector_length != dimension) {
            wrong_length = Error("锚点 " + std::to_string(anchor.id) + " 的向量维度不正确: 期望 " +
                                 std::to_string(dimension) + ", 实际 " + std::to_string(vector_length));
            return;
        }
        Status inserted = store.insert_anchor(anchor.id, anchor.vector.data(), anchor.vector.size(),
                                              anchor.description, anchor.importance, anchor.tags, time);
        (void)inserted;  // the length was checked just above
    }, dimension);
    file.value().reset();
    if (!read) return Error::with_cause("反序列化失败", read.take_error());
    if (wrong_length) return std::move(*wrong_length);
    return Ok{};
}

}  // namespace tovi::index_file
