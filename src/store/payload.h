// The payloads of journal records: fixed-size little-endian values, arrays
// and texts written back to back, and a reader that checks every length
// against what is left before it takes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovi::store {

class PayloadWriter {
public:
    template <class T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // `count` values, without their count (the caller writes it once).
    template <class T>
    void put_array(const T* values, size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (count != 0) bytes_.append(reinterpret_cast<const char*>(values), count * sizeof(T));
    }
    void put_text(std::string_view text) {
        put<uint64_t>(text.size());
        bytes_.append(text);
    }
    void reserve(size_t bytes) { bytes_.reserve(bytes); }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Every get fails (false) rather than read past the end; a payload is
// whole only when done() after its last get.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view bytes) : rest_(bytes) {}

    template <class T>
    bool get(T& value) {
        if (rest_.size() < sizeof value) return false;
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return true;
    }
    // `count` values read in place (the payload may be unaligned: copied).
    template <class T>
    bool get_array(uint64_t count, std::vector<T>& values) {
        if (count > rest_.size() / sizeof(T)) return false;
        values.resize(static_cast<size_t>(count));
        if (count != 0) std::memcpy(values.data(), rest_.data(), values.size() * sizeof(T));
        rest_.remove_prefix(values.size() * sizeof(T));
        return true;
    }
    bool get_text(std::string& text) {
        uint64_t size = 0;
        if (!get(size) || size > rest_.size()) return false;
        text.assign(rest_.data(), static_cast<size_t>(size));
        rest_.remove_prefix(static_cast<size_t>(size));
        return true;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace tovi::store
