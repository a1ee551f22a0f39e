#include "sdk/internal/packages/archive_pipeline.hpp"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "util/error.hpp"

namespace orbo::sdk::internal::packages {
namespace {

constexpr std::size_t k_block_size = 128 * 1024;
// Deflate looks back at most 32 KiB, so that much of the previous block
// primes the next one and the joined stream compresses like a single one.
constexpr std::size_t k_window = 32 * 1024;
constexpr int k_level = 6;
// Bytes read but not yet in the archive. Blocks take very different times to
// compress, and the writer must wait for them in order: a deep queue keeps the
// workers busy behind a slow one, and its bound keeps memory flat.
constexpr std::size_t k_in_flight_bytes = 16 << 20;
// What a block costs besides its bytes, so that many empty files count too.
constexpr std::size_t k_block_overhead = 4096;

// One worker's compressors, reused for every block it takes. A block that is
// a whole file goes through libdeflate, which is markedly faster at the same
// level; the blocks of larger files need zlib's dictionary and sync flush.
class Deflater {
public:
    Deflater() : m_whole(libdeflate_alloc_compressor(k_level)) {
        m_ready = deflateInit2(&m_stream, k_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (m_ready) deflateEnd(&m_stream);
        if (m_whole != nullptr) libdeflate_free_compressor(m_whole);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `input` into `output`. `first` and `last` place the block in
    // its file; a block that is not the last ends with a sync flush so that the
    // next block's data can follow it in the same stream.
    std::optional<std::string> compress(const std::vector<unsigned char>& input,
                                        const std::vector<unsigned char>& dictionary, bool first, bool last,
                                        std::vector<unsigned char>& output) {
        if (first && last && m_whole != nullptr) {
            output.resize(libdeflate_deflate_compress_bound(m_whole, input.size()));
            const std::size_t produced =
                libdeflate_deflate_compress(m_whole, input.data(), input.size(), output.data(), output.size());
            if (produced == 0) return "the compressor failed";
            output.resize(produced);
            output.shrink_to_fit();
            return std::nullopt;
        }
        if (!m_ready || deflateReset(&m_stream) != Z_OK) return "the compressor could not be started";
        if (!dictionary.empty() &&
            deflateSetDictionary(&m_stream, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK) {
            return "the compressor could not be primed";
        }
        output.resize(deflateBound(&m_stream, static_cast<uLong>(input.size())) + 64);
        m_stream.next_in = const_cast<Bytef*>(input.data());
        m_stream.avail_in = static_cast<uInt>(input.size());
        std::size_t produced = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        while (true) {
            m_stream.next_out = output.data() + produced;
            m_stream.avail_out = static_cast<uInt>(output.size() - produced);
            const int result = deflate(&m_stream, flush);
            produced = output.size() - m_stream.avail_out;
            if (result == Z_STREAM_ERROR) return "the compressor failed";
            if (last ? result == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out != 0)) break;
            output.resize(output.size() * 2);
        }
        output.resize(produced);
        output.shrink_to_fit();
        return std::nullopt;
    }

private:
    libdeflate_compressor* m_whole;
    z_stream m_stream{};
    bool m_ready = false;
};

}  // namespace

struct ArchivePipeline::Block {
    std::vector<unsigned char> input;
    std::vector<unsigned char> dictionary;
    std::vector<unsigned char> output;
    std::size_t input_size = 0;
    std::uint32_t crc = 0;
    bool first = false;
    bool last = false;
    bool done = false;  // guarded by m_mutex
    std::optional<std::string> error;
};

ArchivePipeline::ArchivePipeline(ZipWriter& writer, unsigned threads)
    : m_writer(writer), m_max_in_flight_bytes(k_in_flight_bytes) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) m_workers.emplace_back([this] { work(); });
    m_writer_thread = std::thread([this] { write_out(); });
}

ArchivePipeline::~ArchivePipeline() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    m_item_ready.notify_all();
    m_room.notify_all();
    for (auto& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
    if (m_writer_thread.joinable()) m_writer_thread.join();
}

void ArchivePipeline::fail(ZipError error) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure) m_failure = std::move(error);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    m_item_ready.notify_all();
    m_room.notify_all();
}

void ArchivePipeline::work() {
    Deflater deflater;
    while (true) {
        Block* block = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_work_ready.wait(lock, [&] { return m_stopping || m_closing || !m_work.empty(); });
            if (m_stopping || m_work.empty()) return;
            block = m_work.front();
            m_work.pop_front();
        }
        block->error = deflater.compress(block->input, block->dictionary, block->first, block->last, block->output);
        block->crc = libdeflate_crc32(0, block->input.data(), block->input.size());
        // The raw bytes are not needed any more; give the memory back early.
        std::vector<unsigned char>().swap(block->input);
        std::vector<unsigned char>().swap(block->dictionary);
        {
            std::lock_guard lock(m_mutex);
            block->done = true;
        }
        m_item_ready.notify_one();
    }
}

void ArchivePipeline::write_out() {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    while (true) {
        Item item;
        {
            std::unique_lock lock(m_mutex);
            m_item_ready.wait(lock, [&] {
                if (m_stopping) return true;
                if (m_items.empty()) return m_closing;
                return m_items.front().name.has_value() || m_items.front().block->done;
            });
            if (m_stopping) return;
            if (m_items.empty()) {
                m_written = true;
                m_room.notify_all();
                return;
            }
            item = std::move(m_items.front());
            m_items.pop_front();
        }
        if (item.name) {
            if (auto started = m_writer.begin_entry(*item.name, item.size_hint); !started) {
                return fail(ZipError::zip_write(started.error().message()));
            }
            crc = 0;
            size = 0;
            continue;
        }
        const Block& block = *item.block;
        if (block.error) return fail(ZipError::file_creation(*block.error));
        if (auto written = m_writer.write(block.output); !written) {
            // Writing the entry's data is an I/O failure told in the system's words.
            const util::Error& error = written.error();
            return fail(ZipError::file_creation(error.causes().empty() ? error.message() : error.causes().back()));
        }
        crc = static_cast<std::uint32_t>(crc32_combine(crc, block.crc, static_cast<z_off_t>(block.input_size)));
        size += block.input_size;
        if (block.last) {
            if (auto ended = m_writer.end_entry(crc, size); !ended) {
                return fail(ZipError::zip_write(ended.error().message()));
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_in_flight -= block.input_size + k_block_overhead;
        }
        m_room.notify_one();
    }
}

std::expected<void, ZipError> ArchivePipeline::push(Item item) {
    const bool is_block = item.block != nullptr;
    {
        std::unique_lock lock(m_mutex);
        if (is_block) m_room.wait(lock, [&] { return m_stopping || m_in_flight < m_max_in_flight_bytes; });
        if (m_stopping) return std::unexpected(m_failure.value_or(ZipError::zip_write("the archive was abandoned")));
        if (is_block) {
            m_in_flight += item.block->input_size + k_block_overhead;
            m_work.push_back(item.block.get());
        }
        m_items.push_back(std::move(item));
    }
    if (is_block) m_work_ready.notify_one();
    m_item_ready.notify_one();
    return {};
}

std::expected<void, ZipError> ArchivePipeline::add_file(std::string name, util::Fd file, std::uint64_t size_hint) {
    if (auto pushed = push(Item{std::move(name), size_hint, nullptr}); !pushed) return pushed;
    std::vector<unsigned char> previous_tail;
    // The first block is sized to the file, so a small file is read with one
    // buffer of its own size and its end is seen without a second block.
    std::size_t capacity = size_hint < k_block_size ? static_cast<std::size_t>(size_hint) + 1 : k_block_size;
    for (bool first = true;; first = false) {
        auto block = std::make_unique<Block>();
        block->input.resize(capacity);
        std::size_t filled = 0;
        bool end = false;
        while (filled < capacity) {
            const ssize_t n = ::read(file.get(), block->input.data() + filled, capacity - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail(ZipError::file_creation(util::os_error_text(errno)));
                std::lock_guard lock(m_mutex);
                return std::unexpected(*m_failure);
            }
            if (n == 0) {
                end = true;
                break;
            }
            filled += static_cast<std::size_t>(n);
        }
        block->input.resize(filled);
        block->input_size = filled;
        block->first = first;
        block->last = end;
        block->dictionary = std::move(previous_tail);
        if (!end) {
            previous_tail.assign(block->input.end() - static_cast<std::ptrdiff_t>(std::min(k_window, filled)),
                                 block->input.end());
        }
        if (auto pushed = push(Item{std::nullopt, 0, std::move(block)}); !pushed) return pushed;
        if (end) return {};
        capacity = k_block_size;
    }
}

std::expected<void, ZipError> ArchivePipeline::finish() {
    {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_work_ready.notify_all();
        m_item_ready.notify_all();
        m_room.wait(lock, [&] { return m_written || m_stopping; });
    }
    for (auto& worker : m_workers) worker.join();
    m_writer_thread.join();
    if (m_failure) return std::unexpected(*m_failure);
    if (auto finished = m_writer.finish(); !finished) return std::unexpected(ZipError::zip_write(finished.error().message()));
    return {};
}

}  // namespace orbo::sdk::internal::packages
