// Saving an index to a file and loading one back.
#pragma once

#include <string>

#include "support/error.h"
#include "vector_index/anchor_store.h"

namespace tovi::index_file {

using vector_index::AnchorStore;

// Writes the store's anchors to `path`, replacing any previous file as a
// whole. Errors: "创建文件失败" when `path` cannot be opened for writing,
// "序列化失败" when writing, syncing or renaming fails, each with the
// operating system's error as the cause.
Status save_index(const AnchorStore& store, const std::string& path);

// Fills the empty `store` from the file at `path`, normalising every vector.
// Nothing at `path` leaves the store empty. Errors: "打开文件失败" (cause: the
// operating system's error), "反序列化失败" (cause: the reading error with its
// position), "锚点 {} 的向量维度不正确: 期望 {}, 实际 {}" for the first anchor
// in file order whose length is not the store's dimension; the reading error
// wins over a wrong length found earlier in the file.
Status load_index(AnchorStore& store, const std::string& path);

}  // namespace tovi::index_file
