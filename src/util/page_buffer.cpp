/*
 * Backs PageBuffer with one anonymous private mapping: mmap makes it, and mremap grows it and may
 * move it, so spans from bytes or extend do not outlive the next growth. m_size counts the bytes
 * handed out and m_capacity the bytes mapped, which is what the destructor unmaps.
 */
#include "util/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace orbo::util {
namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 gives 8192.
std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

constexpr std::size_t k_first_mapping = 64 * 1024;

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        // The old mapping moves into a local whose destructor unmaps it when this block ends.
        PageBuffer old(std::move(*this));
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

PageBuffer::~PageBuffer() {
    if (m_data != nullptr) ::munmap(m_data, m_capacity);
}

void PageBuffer::reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    // Whole pages of it must still be a size (a mapping that large fails anyway).
    if (capacity > std::numeric_limits<std::size_t>::max() - page_size()) {
        throw std::length_error("PageBuffer: more bytes than memory can address");
    }
    // Doubling keeps a buffer filled piece by piece from being moved each time;
    // a generous first mapping spares small buffers any move at all (pages
    // never written cost nothing).
    const std::size_t wanted = whole_pages(std::max({capacity, 2 * m_capacity, k_first_mapping}));
    // With 4096-byte pages, a first reserve of 100 maps 65536 bytes, and growing that to 70000
    // maps max(70000, 131072, 65536) = 131072.
    void* mapped = m_data == nullptr
                       ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : ::mremap(m_data, m_capacity, wanted, MREMAP_MAYMOVE);
    // No field has changed before this check, so on failure the buffer keeps its old mapping.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    m_data = static_cast<unsigned char*>(mapped);
    m_capacity = wanted;
}

std::span<unsigned char> PageBuffer::extend(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() - m_size) {
        throw std::length_error("PageBuffer: more bytes than memory can address");
    }
    // m_size grows only after reserve succeeded, so a throw leaves the size as it was.
    reserve(m_size + count);
    const std::span<unsigned char> added(m_data + m_size, count);
    m_size += count;
    return added;
}

void PageBuffer::append(std::span<const unsigned char> data) {
    if (data.empty()) return;
    std::memcpy(extend(data.size()).data(), data.data(), data.size());
}

void PageBuffer::truncate(std::size_t size) { m_size = std::min(size, m_size); }

}  // namespace orbo::util
