// The vector index's snapshot: columns out as they are stored, and in with
// every count checked against the section lengths before it sizes anything.
#include "snapshot/index_snapshot.h"

#include <cstdint>
#include <cstring>

#include "support/allocation_failure.h"
#include "support/wall_clock.h"

namespace tovi::snapshot {

namespace {

using vector_index::AnchorStore;
using vector_index::FloatMatrix;
using vector_index::IdRows;
using vector_index::TextColumn;

// Sections in file order. Each k...Without... marker equals the section count of a file that lacks
// every later group: 9 (no compact copy), 13 (no times), 16 (no row sums), 17 (all). Reordering
// the groups would change which counts a load accepts.
enum Section : size_t {
    kVectors,
    kIds,
    kImportances,
    kDescriptionEnds,
    kDescriptionBytes,
    kTagEnds,
    kTagBytes,
    kSlots,
    kLinks,
    kSectionsWithoutCopy,
    kCompactCodes = kSectionsWithoutCopy,
    kCompactScales,
    kCompactErrors,
    kCompactNorms,
    kSectionsWithoutTimes,
    kCreated = kSectionsWithoutTimes,
    kLastAccess,
    kAccessCounts,
    kSectionsWithoutRowSums,
    kRowSums = kSectionsWithoutRowSums,
    kSectionCount
};

// A byte view of `count` elements where they already lie, with no copy; the memory must stay
// unchanged until the image is written.
template <class T>
std::string_view bytes_of(const T* data, size_t count) {
    return {reinterpret_cast<const char*>(data), count * sizeof(T)};
}

// Two sections per text column, the uint64 end offsets and then the concatenated bytes, matching
// the ...Ends and ...Bytes pairs of Section.
void add_text_column(Image& image, const TextColumn& column) {
    image.sections.push_back(SectionData{{bytes_of(column.ends().data(), column.ends().size())}});
    image.sections.push_back(SectionData{{column.bytes()}});
}

// count * size, or false when it overflows.
bool product(uint64_t count, uint64_t size, uint64_t& out) {
    // For example, count 2^62 with size 8 exceeds UINT64_MAX / 8, so this returns false. A size of
    // 0 always gives 0.
    if (size != 0 && count > UINT64_MAX / size) return false;
    out = count * size;
    return true;
}

Error inconsistent(const std::string& what) { return format_error("内容不一致: " + what); }

// The element count is the section length divided by sizeof(T), rounded down; callers check the
// lengths beforehand.
template <class T>
Result<std::vector<T>> read_array(SnapshotReader& reader, size_t section) {
    const size_t count = reader.section_length(section) / sizeof(T);
    std::vector<T> values;
    // For an in-memory reader the section is viewed with its checksum checked and copied once,
    // without the zero fill that resize would do first.
    if (reader.in_memory()) {
        // Straight from memory: one copy, no zero fill first.
        Result<std::string_view> bytes = reader.view(section, true);
        if (!bytes) return bytes.take_error();
        const char* data = bytes.value().data();
        // The bytes are read as T only at an address aligned for T; otherwise this falls through
        // to reader.read into a resized vector.
        if (reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) {
            const auto* first = reinterpret_cast<const T*>(data);
            values.assign(first, first + count);
            return values;
        }
    }
    values.resize(count);
    if (Status s = reader.read(section, values.data()); !s) return s.take_error();
    return values;
}

// A column read in place from the reader's memory (checked against its
// checksum) or copied.
template <class T>
Status read_column(SnapshotReader& reader, size_t section, bool borrow, CopyOnWriteArray<T>& column) {
    // Borrowing points the column into the reader's memory and holds reader.keep_alive() with it;
    // a misaligned section falls back to a copy.
    if (borrow) {
        Result<std::string_view> bytes = reader.view(section, true);
        if (!bytes) return bytes.take_error();
        if (reinterpret_cast<uintptr_t>(bytes.value().data()) % alignof(T) == 0) {
            column.borrow(reinterpret_cast<const T*>(bytes.value().data()), bytes.value().size() / sizeof(T),
                          reader.keep_alive());
            return Ok{};
        }
    }
    Result<std::vector<T>> values = read_array<T>(reader, section);
    if (!values) return values.take_error();
    column = CopyOnWriteArray<T>(std::move(values.value()));
    return Ok{};
}

// Each text column has `count` entries. An ends section may be empty or hold exactly one uint64
// per row, and the bytes are always copied.
Result<TextColumn> read_text_column(SnapshotReader& reader, size_t ends_section, size_t bytes_section, size_t count,
                                    const char* name) {
    const uint64_t ends_length = reader.section_length(ends_section);
    if (ends_length != 0 && ends_length != count * sizeof(uint64_t)) return inconsistent(std::string(name) + "长度");
    Result<std::vector<uint64_t>> ends = read_array<uint64_t>(reader, ends_section);
    if (!ends) return ends.take_error();
    std::string bytes(reader.section_length(bytes_section), '\0');
    if (Status s = reader.read(bytes_section, bytes.data()); !s) return s.take_error();
    TextColumn column;
    // assign decides whether the ends and bytes describe `count` entries; if not, the error names
    // the column.
    if (!column.assign(count, std::move(ends.value()), std::move(bytes))) return inconsistent(name);
    return column;
}

// The compact copy's sections: all empty (no copy), or exactly the lengths
// a copy of `count` rows of `dimension` elements has. The codes' checksum
// is checked with the vectors' (a mapped load reads neither whole); the
// bounds' always. Whatever the codes and bounds hold, a search stays within
// them: only its pruning depends on them.
Result<std::shared_ptr<vector_index::CompactRows>> read_compact_copy(SnapshotReader& reader, uint64_t dimension,
                                                                     uint64_t count, bool borrow,
                                                                     bool check_codes) {
    using vector_index::CompactRows;
    // The four lengths are summed: all zero means there is no copy, which yields a null pointer
    // rather than an error.
    uint64_t present = 0;
    for (size_t section = kCompactCodes; section <= kCompactNorms; ++section) present += reader.section_length(section);
    if (present == 0) return std::shared_ptr<CompactRows>();
    // Rows are coded in groups of four elements and blocks of kBlockRows rows, both rounded up.
    // For example, dimension 10 gives 3 groups and count kBlockRows + 1 gives 2 blocks, so
    // code_bytes = 2 * 3 * kGroupBytes, computed with an overflow check.
    const uint64_t groups = (dimension + 3) / 4;
    const uint64_t blocks = (count + vector_index::kBlockRows - 1) / vector_index::kBlockRows;
    uint64_t code_bytes = 0;
    if (!CompactRows::supports(static_cast<size_t>(dimension)) ||
        !product(blocks, groups * vector_index::kGroupBytes, code_bytes) ||
        reader.section_length(kCompactCodes) != code_bytes ||
        reader.section_length(kCompactScales) != count * sizeof(float) ||
        reader.section_length(kCompactErrors) != count * sizeof(float) ||
        reader.section_length(kCompactNorms) != count * sizeof(float)) {
        return inconsistent("压缩副本段长度");
    }
    const size_t sections[4] = {kCompactCodes, kCompactScales, kCompactErrors, kCompactNorms};
    if (borrow) {
        std::string_view views[4];
        bool aligned = true;
        for (size_t i = 0; i < 4; ++i) {
            // Only the codes' checksum depends on check_codes; the three float arrays are checked
            // on every view.
            Result<std::string_view> bytes = reader.view(sections[i], i == 0 ? check_codes : true);
            if (!bytes) return bytes.take_error();
            views[i] = bytes.value();
            // The codes are single bytes, so only the float arrays need float alignment.
            aligned = aligned && (i == 0 || reinterpret_cast<uintptr_t>(views[i].data()) % alignof(float) == 0);
        }
        const CompactRows::Parts parts{reinterpret_cast<const uint8_t*>(views[0].data()),
                                       reinterpret_cast<const float*>(views[1].data()),
                                       reinterpret_cast<const float*>(views[2].data()),
                                       reinterpret_cast<const float*>(views[3].data())};
        // Borrowing also needs an owner for the memory: without keep_alive, or when a float array
        // is misaligned, the copy path below is taken.
        if (aligned && reader.keep_alive() != nullptr) {
            return std::make_shared<CompactRows>(static_cast<size_t>(dimension), static_cast<size_t>(count), parts,
                                                 reader.keep_alive());
        }
    }
    // Not filled first: the read writes every byte.
    vector_index::CodeBytes codes(static_cast<size_t>(code_bytes));
    std::vector<float> bounds[3];
    // Every section length was checked above, so each read fills exactly the buffer sized for it.
    if (Status s = reader.read(kCompactCodes, codes.data()); !s) return s.take_error();
    for (size_t i = 0; i < 3; ++i) {
        bounds[i].resize(static_cast<size_t>(count));
        if (Status s = reader.read(sections[i + 1], bounds[i].data()); !s) return s.take_error();
    }
    return std::make_shared<CompactRows>(static_cast<size_t>(dimension), static_cast<size_t>(count), std::move(codes),
                                         std::move(bounds[0]), std::move(bounds[1]), std::move(bounds[2]));
}

}  // namespace

// Sections are pushed in Section order, and all but the row sums are views into the store's
// columns. The store must therefore not change until the image is written.
Image index_image(const AnchorStore& store) {
    Image image;
    const size_t count = store.size();
    const FloatMatrix& vectors = store.vector_column();
    // The whole matrix as one piece: count rows of columns() floats.
    image.sections.push_back(SectionData{{bytes_of(vectors.data(), count * vectors.columns())}});
    image.sections.push_back(SectionData{{bytes_of(store.id_column().data(), count)}});
    image.sections.push_back(SectionData{{bytes_of(store.importance_column().data(), count)}});
    add_text_column(image, store.description_column());
    add_text_column(image, store.tag_column());
    const IdRows& map = store.id_map();
    image.sections.push_back(
        SectionData{{std::string_view(static_cast<const char*>(map.slot_data()), map.slot_count() * 16)}});
    image.sections.push_back(SectionData{{bytes_of(map.links().data(), map.links().size())}});
    // The compact copy for pruned search, made now if need be, so that a
    // load (a mapped one above all) needs no rebuild; four empty sections
    // when there is none (pruning off, a small store).
    std::shared_ptr<const vector_index::CompactRows> copy = store.compact_rows();
    // A copy whose row count differs from the store's is not written. The shared_ptr moved into
    // keep_alive keeps the copied-from codes alive even if the store drops its copy.
    if (copy && copy->rows() == count) {
        image.sections.push_back(SectionData{{bytes_of(copy->codes(), copy->code_bytes())}});
        image.sections.push_back(SectionData{{bytes_of(copy->scales(), count)}});
        image.sections.push_back(SectionData{{bytes_of(copy->errors(), count)}});
        image.sections.push_back(SectionData{{bytes_of(copy->norms(), count)}});
        image.keep_alive = std::move(copy);
    } else {
        // Four empty sections, which read_compact_copy reads back as no copy.
        for (int i = 0; i < 4; ++i) image.sections.push_back(SectionData{});
    }
    image.sections.push_back(SectionData{{bytes_of(store.created_column().data(), count)}});
    image.sections.push_back(SectionData{{bytes_of(store.last_access_column().data(), count)}});
    image.sections.push_back(SectionData{{bytes_of(store.access_count_column().data(), count)}});
    // One checksum per block of rows, so that a mapped load checks each
    // block when something first reads it.
    const size_t block_rows = vector_index::MappedChecks::rows_per_block(vectors.columns());
    const std::vector<uint32_t> sums =
        vector_index::MappedChecks::block_sums(vectors.data(), count, vectors.columns(), block_rows);
    // `sums` dies with this function, so its bytes go into scratch, where the deque keeps them at
    // a fixed address, before a piece points at them.
    image.scratch.emplace_back(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(uint32_t));
    image.sections.push_back(SectionData{{image.scratch.back()}});
    // The fields are 0 dimension, 1 count, 2 and 3 the id map's seeds, and 4 block_rows, the
    // positions index_from_snapshot reads.
    image.plan(Kind::VectorIndex, Fields{store.dimension(), count, map.seed0(), map.seed1(), block_rows});
    return image;
}

Result<AnchorStore> index_from_snapshot(SnapshotReader& reader, const IndexLoad& how) {
    const Fields& fields = reader.header().fields;
    const uint64_t dimension = fields[0];
    const uint64_t count = fields[1];
    // Files written before the compact copy was stored have its sections
    // missing altogether.
    const size_t sections = reader.section_count();
    // For example, 16 sections give the copy and the times but no row sums; any count other than
    // 9, 13, 16 or 17 is rejected just below.
    const bool copy_sections = sections >= kSectionsWithoutTimes;
    const bool time_sections = sections >= kSectionsWithoutRowSums;
    const bool row_sum_section = sections == kSectionCount;
    if (sections != kSectionCount && sections != kSectionsWithoutRowSums && sections != kSectionsWithoutTimes &&
        sections != kSectionsWithoutCopy) {
        return inconsistent("段数");
    }
    // A zero dimension would make the vector section empty whatever the count, leaving count
    // unchecked by it.
    if (dimension == 0) return inconsistent("维度为 0");
    // Every size below is checked against a section length, which the
    // reader has checked against the file: nothing is sized by the fields
    // alone.
    uint64_t vector_bytes = 0, row_bytes = 0;
    // For example, dimension 768 gives 3072 bytes per row, and count 1000 then needs a vector
    // section of exactly 3,072,000 bytes.
    if (!product(dimension, sizeof(float), row_bytes) || !product(count, row_bytes, vector_bytes) ||
        reader.section_length(kVectors) != vector_bytes) {
        return inconsistent("向量段长度");
    }
    // Ids and links take 8 bytes per row and importances 4. The slot count does not follow from
    // count, so only its 16-byte granularity is checked.
    if (reader.section_length(kIds) != count * sizeof(int64_t) ||
        reader.section_length(kImportances) != count * sizeof(float) ||
        reader.section_length(kLinks) != count * sizeof(uint64_t) || reader.section_length(kSlots) % 16 != 0) {
        return inconsistent("段长度");
    }
    if (time_sections && (reader.section_length(kCreated) != count * sizeof(double) ||
                          reader.section_length(kLastAccess) != count * sizeof(double) ||
                          reader.section_length(kAccessCounts) != count * sizeof(uint64_t))) {
        return inconsistent("时间段长度");
    }

    // Files written before the row checksums were kept check the rows as
    // one block, against the vectors' checksum.
    uint64_t block_rows = count;
    std::vector<uint32_t> sums;
    if (row_sum_section) {
        block_rows = fields[4];
        // b & (b - 1) is zero only for powers of two: 64 & 63 = 0, but 48 & 47 = 32. With count
        // 1000 and block_rows 256, ceil(1000 / 256) = 4 sums, so the section must hold 16 bytes.
        if (block_rows == 0 || (block_rows & (block_rows - 1)) != 0 ||
            reader.section_length(kRowSums) != (count + block_rows - 1) / block_rows * sizeof(uint32_t)) {
            return inconsistent("行校验和段长度");
        }
        // Copied, whatever the load: they must not change under a mapping.
        Result<std::vector<uint32_t>> stored = read_array<uint32_t>(reader, kRowSums);
        if (!stored) return stored.take_error();
        sums = std::move(stored.value());
    } else {
        sums.push_back(reader.header().sections[kVectors].crc);
    }

    // Only the matrix is given its dimension here; every other column is filled below.
    AnchorStore::Columns columns{FloatMatrix(static_cast<size_t>(dimension)), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    // Borrowing needs both the caller's consent and a reader holding the file in memory.
    const bool borrow = how.borrow && reader.in_memory();
    std::shared_ptr<vector_index::MappedChecks> checks;
    if (borrow) {
        // With check_vectors false, the vectors' checksum is not checked here. MappedChecks is
        // then given the block sums to check each block of rows later, unless there are no rows.
        Result<std::string_view> bytes = reader.view(kVectors, how.check_vectors);
        if (!bytes) return bytes.take_error();
        const auto* rows = reinterpret_cast<const float*>(bytes.value().data());
        columns.vectors.borrow(rows, static_cast<size_t>(count), reader.keep_alive());
        if (!how.check_vectors && count != 0) {
            checks = std::make_shared<vector_index::MappedChecks>(rows, static_cast<size_t>(count),
                                                                  static_cast<size_t>(dimension),
                                                                  static_cast<size_t>(block_rows), std::move(sums));
        }
    } else {
        // assign_rows gives null when it cannot allocate; for zero rows null is not a failure.
        float* rows = columns.vectors.assign_rows(static_cast<size_t>(count));
        if (rows == nullptr && count != 0) throw AllocationFailure("the vector matrix");
        if (Status s = reader.read(kVectors, rows); !s) return s.take_error();
    }
    // The ids are read before the id map, which is assigned over them.
    Status ids = read_column(reader, kIds, borrow, columns.ids);
    if (!ids) return ids.take_error();
    Status importances = read_column(reader, kImportances, borrow, columns.importances);
    if (!importances) return importances.take_error();
    Result<TextColumn> descriptions =
        read_text_column(reader, kDescriptionEnds, kDescriptionBytes, static_cast<size_t>(count), "描述");
    if (!descriptions) return descriptions.take_error();
    columns.descriptions = std::move(descriptions.value());
    Result<TextColumn> tags = read_text_column(reader, kTagEnds, kTagBytes, static_cast<size_t>(count), "标签");
    if (!tags) return tags.take_error();
    columns.tags = std::move(tags.value());

    IdRows::Parts parts;
    parts.seed0 = fields[2];
    parts.seed1 = fields[3];
    std::string slot_copy, link_copy;
    // From memory the slots and links are viewed with their checksums checked. An owner is set
    // only when borrowing, so otherwise the map copies them itself.
    if (reader.in_memory()) {
        // Viewed where they are: borrowed with the vectors, else copied
        // once by the map itself.
        for (size_t section : {size_t{kSlots}, size_t{kLinks}}) {
            Result<std::string_view> bytes = reader.view(section, true);
            if (!bytes) return bytes.take_error();
            (section == kSlots ? parts.slots : parts.links) = bytes.value();
        }
        if (borrow) parts.owner = reader.keep_alive();
    } else {
        // slot_copy and link_copy are declared at function scope, so they outlive the assign call
        // that reads them through `parts`.
        slot_copy.resize(reader.section_length(kSlots));
        link_copy.resize(reader.section_length(kLinks));
        if (Status s = reader.read(kSlots, slot_copy.data()); !s) return s.take_error();
        if (Status s = reader.read(kLinks, link_copy.data()); !s) return s.take_error();
        parts.slots = slot_copy;
        parts.links = link_copy;
    }
    // A stored map that assign rejects (checked only as far as verify_id_map asks) is rebuilt from
    // the ids rather than failing the load.
    if (!columns.id_rows.assign(parts, columns.ids.data(), columns.ids.size(), how.verify_id_map)) {
        columns.id_rows.rebuild(columns.ids.data(), columns.ids.size());
    }
    if (time_sections) {
        if (Status s = read_column(reader, kCreated, borrow, columns.created); !s) return s.take_error();
        if (Status s = read_column(reader, kLastAccess, borrow, columns.last_access); !s) return s.take_error();
        if (Status s = read_column(reader, kAccessCounts, borrow, columns.access_counts); !s) return s.take_error();
    } else {
        // Without time sections, every row takes the load time as its creation and last access
        // time, with an access count of 0.
        const double now = wall_clock_seconds();
        columns.created = CopyOnWriteArray<double>(std::vector<double>(static_cast<size_t>(count), now));
        columns.last_access = CopyOnWriteArray<double>(std::vector<double>(static_cast<size_t>(count), now));
        columns.access_counts = CopyOnWriteArray<uint64_t>(std::vector<uint64_t>(static_cast<size_t>(count), 0));
    }
    if (copy_sections) {
        Result<std::shared_ptr<vector_index::CompactRows>> copy = read_compact_copy(reader, dimension, count, borrow,
                                                                                   how.check_vectors);
        if (!copy) return copy.take_error();
        columns.compact = std::move(copy.value());
        // `checks` exists only for a borrowing load that defers the vectors' checks and has rows.
        // The codes' checksum is then registered with it instead of being checked now.
        if (checks && columns.compact && !how.check_vectors) {
            // The codes read in place are checked by the first search.
            Result<std::string_view> codes = reader.view(kCompactCodes, false);
            if (!codes) return codes.take_error();
            checks->expect_codes(reinterpret_cast<const uint8_t*>(codes.value().data()), codes.value().size(),
                                 reader.header().sections[kCompactCodes].crc);
        }
    }
    // Null unless the checks were deferred.
    columns.checks = std::move(checks);
    return AnchorStore(dimension, std::move(columns));
}

Status save_index_snapshot(const AnchorStore& store, const std::string& path) {
    return save_image(path, index_image(store));
}

// `map` chooses a mapped reader and the cheap load; otherwise IndexLoad's defaults apply.
Result<AnchorStore> load_index_snapshot(const std::string& path, bool map) {
    Result<SnapshotReader> reader = SnapshotReader::open_file(path, Kind::VectorIndex, map);
    if (!reader) return reader.take_error();
    // A mapped load is to cost little beyond the ids and texts.
    const IndexLoad how = map ? IndexLoad{.borrow = true, .check_vectors = false, .verify_id_map = false} : IndexLoad{};
    Result<AnchorStore> store = index_from_snapshot(reader.value(), how);
    // Failures from opening the reader pass as they are; those from reading the contents get
    // kReadContext.
    if (!store) return Error::with_cause(kReadContext, store.take_error());
    if (map) {
        // A search reads the compact copy whole and a few rows of the
        // matrix: read-ahead around those rows would read most of the
        // matrix from disk for nothing.
        reader.value().advise(kVectors, SnapshotReader::Access::Random);
        reader.value().advise(kCompactCodes, SnapshotReader::Access::Resident);
    }
    return store;
}

}  // namespace tovi::snapshot
