#pragma once
// The archive's compression line. The caller's thread reads each file in
// blocks of 128 KiB; a small pool deflates the blocks side by side (each block
// primed with the 32 KiB before it, and ended on a byte boundary so the
// pieces join into one Deflate stream); one writer thread puts the results
// into the archive in the order they were read. The number of blocks in
// flight is capped, so memory does not grow with the size of the files.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/internal/packages/archive.hpp"
#include "sdk/internal/packages/zip_writer.hpp"
#include "util/fd.hpp"

namespace orbo::sdk::internal::packages {

class ArchivePipeline {
public:
    // `threads` deflate workers (at least one) feeding `writer`.
    ArchivePipeline(ZipWriter& writer, unsigned threads);
    // Stops the threads; an unfinished archive stays unfinished.
    ~ArchivePipeline();
    ArchivePipeline(const ArchivePipeline&) = delete;
    ArchivePipeline& operator=(const ArchivePipeline&) = delete;

    // Queues one entry: reads `file` to its end (blocking while too many
    // blocks are in flight) and closes it. Fails with the first error of the
    // line so far, or with this file's read error.
    std::expected<void, ZipError> add_file(std::string name, util::Fd file, std::uint64_t size_hint);

    // Waits until every queued entry is in the archive, then finishes it.
    std::expected<void, ZipError> finish();

private:
    struct Block;
    // An entry's start (with its name) or one block of its data. Complete
    // here: a std::deque of an incomplete type is not allowed (libc++
    // rejects it).
    struct Item {
        std::optional<std::string> name;
        std::uint64_t size_hint = 0;
        std::unique_ptr<Block> block;
    };

    void work();
    void write_out();
    std::expected<void, ZipError> push(Item item);
    void fail(ZipError error);

    ZipWriter& m_writer;
    std::size_t m_max_in_flight_bytes;

    std::mutex m_mutex;
    std::condition_variable m_work_ready;   // workers wait for blocks
    std::condition_variable m_item_ready;   // the writer waits for items and results
    std::condition_variable m_room;         // the reader waits for room
    std::deque<Item> m_items;               // in archive order, up to the writer
    std::deque<Block*> m_work;              // blocks not yet taken by a worker
    std::size_t m_in_flight = 0;            // bytes read but not yet written
    bool m_closing = false;                 // no more items will come
    bool m_stopping = false;                // give up: failure or abandonment
    bool m_written = false;                 // the writer has emptied the queue
    std::optional<ZipError> m_failure;

    std::vector<std::thread> m_workers;
    std::thread m_writer_thread;
};

}  // namespace orbo::sdk::internal::packages
