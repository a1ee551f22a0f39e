#pragma once
// Bytes in memory pages of their own, mapped as the buffer grows and given
// back to the system when it goes. For large buffers that one thread fills and
// another frees, over and over: malloc keeps such blocks in each thread's
// arena once it has seen a few of them, so a bound on the bytes alive would
// not bound the memory in use. Only the pages written to take memory, so room
// can be asked for generously.

#include <cstddef>
#include <span>

namespace orbo::util {

class PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] std::span<unsigned char> bytes() { return {m_data, m_size}; }
    [[nodiscard]] std::span<const unsigned char> bytes() const { return {m_data, m_size}; }

    // Adds `count` bytes at the end and returns them for the caller to fill;
    // until then they hold whatever the buffer held there before (zeros in
    // pages never written). Throws std::bad_alloc when no memory is left and
    // std::length_error for a size past what memory can address, as the
    // standard containers do; the buffer is then as it was.
    std::span<unsigned char> extend(std::size_t count);
    void append(std::span<const unsigned char> data);
    // Drops the bytes after the first `size` (no more than there are); their
    // pages stay mapped for the bytes that come next.
    void truncate(std::size_t size);

private:
    void reserve(std::size_t capacity);

    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;  // bytes mapped, whole pages
};

}  // namespace orbo::util
