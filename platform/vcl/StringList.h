// A list of byte strings, packed: the strings' bytes one after another in one block, and where each one ends
// in a second block. A string costs its bytes and four more, against a string object of 32 bytes and a block
// of its own for anything above 15 bytes: a listing of 100,000 entries holds its four columns in about 6 MiB.
// Both blocks grow by realloc, which moves a large block's pages instead of copying them, so that a long list
// touches each of its pages about once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vcl {

namespace detail {

// A growable array of plain values in one malloc'd block.
template <typename T>
class TPackedArray {
  public:
    TPackedArray() = default;
    TPackedArray(const TPackedArray& other) { Append(other.FData, other.FSize); }
    TPackedArray(TPackedArray&& other) noexcept
        : FData(std::exchange(other.FData, nullptr)),
          FSize(std::exchange(other.FSize, 0)),
          FCapacity(std::exchange(other.FCapacity, 0)) {}
    TPackedArray& operator=(TPackedArray other) noexcept {
        std::swap(FData, other.FData);
        std::swap(FSize, other.FSize);
        std::swap(FCapacity, other.FCapacity);
        return *this;
    }
    ~TPackedArray() { std::free(FData); }

    const T* Data() const { return FData; }
    std::size_t Size() const { return FSize; }

    void Append(const T* values, std::size_t count) {
        if (count == 0) return;
        if (count > FCapacity - FSize) Grow(count);
        std::memcpy(FData + FSize, values, count * sizeof(T));
        FSize += count;
    }
    void Release() {
        std::free(FData);
        FData = nullptr;
        FSize = FCapacity = 0;
    }

  private:
    // Half as much again as now, or what the append needs when that is more.
    void Grow(std::size_t count) {
        const std::size_t most = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (count > most - FSize) throw std::bad_alloc();
        std::size_t capacity = FCapacity < most - FCapacity / 2 ? FCapacity + FCapacity / 2 : most;
        if (capacity < FSize + count) capacity = FSize + count;
        if (capacity < 16) capacity = 16;
        void* data = std::realloc(FData, capacity * sizeof(T));
        if (!data) throw std::bad_alloc();
        FData = static_cast<T*>(data);
        FCapacity = capacity;
    }

    T* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
};

}  // namespace detail

class TStringList {
  public:
    int Add(std::string_view s) {
        const std::size_t end = FText.Size() + s.size();
        if (end > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("TStringList: more than 4 GiB of text");
        if (FEnds.Size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw std::length_error("TStringList: too many strings");
        FText.Append(s.data(), s.size());
        const auto end32 = static_cast<std::uint32_t>(end);
        FEnds.Append(&end32, 1);
        return Count() - 1;
    }
    // Empties the list and gives its memory back.
    void Clear() {
        FText.Release();
        FEnds.Release();
    }
    int Count() const { return static_cast<int>(FEnds.Size()); }
    // String `index` without a copy; valid until the next Add or Clear. Throws std::out_of_range for an
    // index outside 0 to Count() - 1.
    std::string_view View(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= FEnds.Size())
            throw std::out_of_range("TStringList: index " + std::to_string(index) + " out of range");
        const auto i = static_cast<std::size_t>(index);
        const std::uint32_t start = i == 0 ? 0 : FEnds.Data()[i - 1];
        return {FText.Data() + start, FEnds.Data()[i] - start};
    }
    // String `index` as a string of its own (the list keeps no string objects to refer to).
    std::string Strings(int index) const { return std::string(View(index)); }
    std::string operator[](int index) const { return Strings(index); }
    // The lines joined, each followed by CR LF.
    std::string Text() const {
        std::string t;
        t.reserve(FText.Size() + 2 * FEnds.Size());
        for (int i = 0; i < Count(); ++i) t.append(View(i)).append("\r\n");
        return t;
    }

  private:
    detail::TPackedArray<char> FText;
    // Where each string ends in FText; it starts where the one before it ends.
    detail::TPackedArray<std::uint32_t> FEnds;
};

}  // namespace vcl
