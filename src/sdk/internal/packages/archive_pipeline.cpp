#include "sdk/internal/packages/archive_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <variant>

#include "sdk/internal/packages/piece_deflater.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/page_buffer.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::packages {
namespace {

namespace fs = std::filesystem;
constexpr const char* k_target = "orbo_sdk::internal::packages";

// Files larger than this are cut into pieces of this size.
constexpr std::size_t k_piece = 1 << 20;
// A batch of small files ends at this many files or bytes: enough work to
// make handing it over cheap, little enough to spread a tree over the workers.
constexpr std::size_t k_batch_files = 64;
constexpr std::size_t k_batch_bytes = 1 << 20;
// Bytes handed over but not yet in the archive. Pieces take very different
// times to compress, and the writer must wait for them in order: a deep queue
// keeps the workers busy behind a slow one, and its bound keeps memory flat.
constexpr std::size_t k_in_flight_bytes = 16 << 20;
// What a file costs besides its bytes, so that many empty files count too.
constexpr std::size_t k_item_overhead = 4096;
// The smallest range that a file read on in order is read in. A range that
// every reading of saw the file change is read again in smaller steps, down
// to this: a reading that fits between two writes sees none.
constexpr std::size_t k_smallest_step = 4096;

std::string display(const fs::path& path) { return util::text::lossy_utf8(path.native()); }

// A walked file opened for reading, or left out (with a word when it is worth one).
struct Opened {
    util::Fd fd;  // not valid when the file is left out
    std::uint64_t size = 0;
    Stamp stamp;
    FileChange since_walk = FileChange::None;  // between the walk's look at it and its opening
    std::optional<std::string> warning;
};

// Opens a walked file beneath the root, following no link (a link the walk
// met is handed over as its target). What is no regular file by now is left
// out: a FIFO would block the archive forever and a device never ends (hence
// O_NONBLOCK, so that opening a FIFO does not wait for a writer; a regular
// file reads the same with it, so it stays set).
std::expected<Opened, ZipError> open_walked(util::OpenBeneath& opener, const WalkedFile& walked, FileIdentity archive) {
    const fs::path& shown = walked.shown.empty() ? walked.path : walked.shown;
    auto file = opener.open(walked.path.native(), O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(opening_failed(shown, file.error()));
    struct stat info{};
    if (::fstat(file->get(), &info) != 0) return std::unexpected(opening_failed(shown, errno));
    Opened opened;
    if (!S_ISREG(info.st_mode)) {
        opened.warning = fmt::format("Skipping {}: not a regular file", display(shown));
        return opened;
    }
    if (info.st_dev == archive.device && info.st_ino == archive.inode) return opened;
    opened.fd = std::move(*file);
    opened.size = static_cast<std::uint64_t>(info.st_size);
    opened.stamp = stamp_of(info);
    if (walked.walked) opened.since_walk = change_between(*walked.walked, opened.stamp, opened.size);
    return opened;
}

std::uint32_t crc_of(std::span<const unsigned char> data) { return libdeflate_crc32(0, data.data(), data.size()); }

// The offset a file opened at `size` bytes is read up to, at most: an entry
// begun without room for 64-bit sizes stays within them.
std::uint64_t reading_bound(std::uint64_t size) {
    const std::uint64_t bound = size + k_growth_margin;
    return size < k_zip64_threshold ? std::min(bound, k_zip64_threshold) : bound;
}

}  // namespace

// The tools of one thread that compresses.
struct ArchivePipeline::Worker {
    explicit Worker(int root) : opener(root) {}

    util::OpenBeneath opener;
    PieceDeflater deflater;
    std::vector<unsigned char> buffer;  // the bytes being compressed

    std::span<unsigned char> room(std::size_t size) {
        if (buffer.size() < size) buffer.resize(size);
        return {buffer.data(), size};
    }
};

// The CRC-32 and size of the entry being written, as its pieces come.
struct ArchivePipeline::Entry {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    bool open = false;  // begun and not yet ended
    Stamp stamp;        // the file's while its first piece was read: the pieces joined to it had it too
    bool cut = false;   // its reading stopped before the file's end: at the bound, or spoiled

    void add(std::uint32_t piece_crc, std::uint64_t piece_size) {
        crc = static_cast<std::uint32_t>(crc32_combine(crc, piece_crc, static_cast<z_off_t>(piece_size)));
        size += piece_size;
    }
};

// A file larger than a piece, opened on the caller's thread and shared by its pieces.
struct ArchivePipeline::LargeFile {
    std::string name;
    util::Fd fd;
    std::uint64_t size = 0;  // when it was opened
    Stamp stamp;             // when it was opened
    FileChange since_walk = FileChange::None;
};

struct ArchivePipeline::FilePiece {
    std::shared_ptr<const LargeFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool first = false;
    bool last = false;
    // Set by the worker.
    util::PageBuffer output;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // bytes read: fewer than `length` if the file ended sooner
    Stamp stamp;             // the file's all through the reading
    bool spoiled = false;    // every reading saw the file change: nothing was read
    bool ended = false;      // the file ended within the piece: its entry ends here
    bool grew = false;       // the file goes on past the size it had when opened
    std::optional<ZipError> failure;
};

// A file of a batch and, once a worker is done with it, what became of it.
struct ArchivePipeline::Member {
    std::string name;
    WalkedFile file;
    std::optional<ZipError> failure;     // the line ends here
    std::optional<std::string> warning;  // left out with this word
    bool left_out = false;
    util::Fd rest;                // larger than a batch's share by now: the writer reads it
    std::uint64_t size_hint = 0;  // its size when it was opened
    Stamp stamp;                  // when it was opened
    FileChange change = FileChange::None;  // while a worker read it
    FileChange since_walk = FileChange::None;
    std::size_t end = 0;          // its data ends here in the batch's output
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

struct ArchivePipeline::Batch {
    std::vector<Member> members;
    util::PageBuffer output;
};

struct ArchivePipeline::Note {
    std::optional<std::string> warning;
    std::optional<ZipError> failure;
};

struct ArchivePipeline::Item {
    std::variant<Batch, FilePiece, Note> content;
    std::size_t cost = 0;  // its share of the bytes in flight
    bool done = false;     // guarded by m_mutex
};

ArchivePipeline::ArchivePipeline(ZipWriter& writer, util::Console warnings, PipelineOptions options)
    : m_writer(writer),
      m_warnings(std::move(warnings)),
      m_archive(options.archive),
      m_read(std::move(options.read)),
      m_root(options.root),
      m_opener(options.root) {
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) m_workers.emplace_back([this] { work(); });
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

// ---------------------------------------------------------------- the caller's side

bool ArchivePipeline::push(std::unique_ptr<Item> item) {
    const bool needs_work = !std::holds_alternative<Note>(item->content);
    item->done = !needs_work;
    Item* queued = item.get();
    bool first = false;
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_stopping || m_in_flight < k_in_flight_bytes; });
        if (m_stopping || m_doomed) return false;
        m_in_flight += queued->cost;
        if (needs_work) m_work.push_back(queued);
        first = m_items.empty();
        m_items.push_back(std::move(item));
    }
    if (needs_work) {
        m_work_ready.notify_one();
    } else if (first) {
        m_item_ready.notify_one();
    }
    return true;
}

bool ArchivePipeline::flush_batch() {
    if (!m_batch) return true;
    m_batch_bytes = 0;
    return push(std::move(m_batch));
}

bool ArchivePipeline::add_file(std::string name, WalkedFile file) {
    if (m_doomed) return false;
    const std::uint64_t size = file.size;
    if (size > k_piece) return flush_batch() && add_large_file(std::move(name), file);
    if (!m_batch) m_batch = std::make_unique<Item>(Item{Batch{}});
    std::get<Batch>(m_batch->content).members.push_back(Member{std::move(name), std::move(file)});
    m_batch->cost += static_cast<std::size_t>(size) + k_item_overhead;
    m_batch_bytes += static_cast<std::size_t>(size);
    if (std::get<Batch>(m_batch->content).members.size() < k_batch_files && m_batch_bytes < k_batch_bytes) return true;
    return flush_batch();
}

// Opened here, so that its pieces can be read side by side.
bool ArchivePipeline::add_large_file(std::string name, const WalkedFile& walked) {
    auto opened = open_walked(m_opener, walked, m_archive);
    if (!opened) {
        add_failure(std::move(opened.error()));
        return false;
    }
    if (!opened->fd.valid()) return !opened->warning || add_warning(std::move(*opened->warning));
    const std::uint64_t size = opened->size;
    const auto file = std::make_shared<const LargeFile>(
        LargeFile{std::move(name), std::move(opened->fd), size, opened->stamp, opened->since_walk});
    const std::uint64_t pieces = std::max<std::uint64_t>(1, (size + k_piece - 1) / k_piece);
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t offset = i * k_piece;
        FilePiece piece{file, offset, std::min<std::uint64_t>(k_piece, size - offset), i == 0, i + 1 == pieces};
        const std::size_t cost = static_cast<std::size_t>(piece.length) + k_item_overhead;
        if (!push(std::make_unique<Item>(Item{std::move(piece), cost}))) return false;
    }
    return true;
}

bool ArchivePipeline::add_warning(std::string text) {
    return flush_batch() && push(std::make_unique<Item>(Item{Note{std::move(text), std::nullopt}, k_item_overhead}));
}

void ArchivePipeline::add_failure(ZipError error) {
    if (flush_batch()) (void)push(std::make_unique<Item>(Item{Note{std::nullopt, std::move(error)}}));
    m_doomed = true;
}

std::expected<void, ZipError> ArchivePipeline::finish() {
    (void)flush_batch();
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
    if (auto finished = m_writer.finish(); !finished) {
        return std::unexpected(ZipError::zip_write(finished.error().message()));
    }
    return {};
}

// ---------------------------------------------------------------- the workers

void ArchivePipeline::work() {
    Worker worker(m_root);
    while (true) {
        Item* item = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_work_ready.wait(lock, [&] { return m_stopping || m_closing || !m_work.empty(); });
            if (m_stopping || m_work.empty()) return;
            item = m_work.front();
            m_work.pop_front();
        }
        run(*item, worker);
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            item->done = true;
            // Not yet written, so still queued; the writer waits only for the first item.
            first = m_items.front().get() == item;
        }
        if (first) m_item_ready.notify_one();
    }
}

// Opens, reads and compresses one file of a batch; false when it fails the
// line. The batch may hold `budget` bytes, what its files cost when they were
// walked: a file that no longer fits is left to the writer, which reads it a
// piece at a time.
bool ArchivePipeline::compress(Member& member, Batch& batch, std::size_t budget, Worker& worker) const {
    util::PageBuffer& output = batch.output;
    member.end = output.size();
    auto opened = open_walked(worker.opener, member.file, m_archive);
    if (!opened) {
        member.failure = std::move(opened.error());
        return false;
    }
    if (!opened->fd.valid()) {
        member.left_out = true;
        member.warning = std::move(opened->warning);
        return true;
    }
    member.size_hint = opened->size;
    member.stamp = opened->stamp;
    member.since_walk = opened->since_walk;
    if (opened->size > k_piece || output.size() + PieceDeflater::most_output(opened->size) > budget) {
        member.rest = std::move(opened->fd);
        return true;
    }
    // One byte more than its size, to see whether it grew since it was opened.
    const auto room = worker.room(static_cast<std::size_t>(opened->size) + 1);
    const auto read = read_unspoiled(m_read, opened->fd.get(), 0, room.data(), room.size(), opened->stamp,
                                     opened->size);
    if (!read) {
        member.failure = read.error();
        return false;
    }
    // It grew since it was opened, or it changed on every reading: the
    // writer reads it in order, in smaller steps if need be.
    if (!read->kept || read->size == room.size()) {
        member.rest = std::move(opened->fd);
        return true;
    }
    const auto data = room.first(read->size);
    if (auto deflated = worker.deflater.deflate(data, Piece::Last, output); !deflated) {
        member.failure = ZipError::file_creation(deflated.error());
        return false;
    }
    member.crc = crc_of(data);
    member.size = data.size();
    member.end = output.size();
    member.change = change_between(member.stamp, read->stamp, member.size);
    return true;
}

void ArchivePipeline::run(Item& item, Worker& worker) {
    if (auto* batch = std::get_if<Batch>(&item.content)) {
        for (Member& member : batch->members) {
            if (!compress(member, *batch, item.cost, worker)) break;
        }
        return;
    }
    FilePiece& piece = std::get<FilePiece>(item.content);
    // The last piece reads one byte more, to see whether the file grew since it was opened.
    const auto room = worker.room(static_cast<std::size_t>(piece.length) + (piece.last ? 1 : 0));
    const auto read = read_unspoiled(m_read, piece.file->fd.get(), piece.offset, room.data(), room.size(),
                                     piece.file->stamp, piece.length);
    if (!read) {
        piece.failure = read.error();
        return;
    }
    if (!read->kept) {
        piece.spoiled = true;
        return;
    }
    piece.stamp = read->stamp;
    piece.grew = read->size > piece.length;
    piece.ended = read->size < piece.length;
    const auto data = room.first(std::min<std::size_t>(read->size, static_cast<std::size_t>(piece.length)));
    const auto place = (piece.last && !piece.grew) || piece.ended ? Piece::Last : Piece::Inner;
    if (auto deflated = worker.deflater.deflate(data, place, piece.output); !deflated) {
        piece.failure = ZipError::file_creation(deflated.error());
        return;
    }
    piece.crc = crc_of(data);
    piece.size = data.size();
}

// ---------------------------------------------------------------- the writer

void ArchivePipeline::write_out() {
    Entry entry;  // of the large file whose pieces are being written
    while (true) {
        std::unique_ptr<Item> item;
        {
            std::unique_lock lock(m_mutex);
            m_item_ready.wait(lock, [&] {
                if (m_stopping) return true;
                if (m_items.empty()) return m_closing;
                return m_items.front()->done;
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
        if (auto failure = write(*item, entry)) return fail(std::move(*failure));
        {
            std::lock_guard lock(m_mutex);
            m_in_flight -= item->cost;
        }
        m_room.notify_one();
    }
}

namespace {

// Writing the entry's data is an I/O failure told in the system's words.
std::optional<ZipError> write_data(ZipWriter& writer, std::span<const unsigned char> data) {
    if (auto written = writer.write(data); !written) {
        const util::Error& error = written.error();
        return ZipError::file_creation(error.causes().empty() ? error.message() : error.causes().back());
    }
    return std::nullopt;
}

std::optional<ZipError> begin(ZipWriter& writer, std::string_view name, std::uint64_t size_hint) {
    if (auto begun = writer.begin_entry(name, size_hint); !begun) return ZipError::zip_write(begun.error().message());
    return std::nullopt;
}

std::optional<ZipError> end(ZipWriter& writer, std::uint32_t crc, std::uint64_t size) {
    if (auto ended = writer.end_entry(crc, size); !ended) return ZipError::zip_write(ended.error().message());
    return std::nullopt;
}

}  // namespace

std::optional<ZipError> ArchivePipeline::write(Item& item, Entry& entry) {
    if (auto* note = std::get_if<Note>(&item.content)) {
        if (note->failure) return note->failure;
        ORBO_WARN(k_target, "{}", *note->warning);
        return std::nullopt;
    }
    if (auto* batch = std::get_if<Batch>(&item.content)) {
        std::size_t from = 0;
        for (Member& member : batch->members) {
            if (member.failure) return member.failure;
            if (member.warning) ORBO_WARN(k_target, "{}", *member.warning);
            if (member.left_out) continue;
            if (auto failed = begin(m_writer, member.name, member.size_hint)) return failed;
            Entry whole{member.crc, member.size};
            if (member.rest.valid()) {
                whole = {};
                if (auto failed = write_rest(member.rest.get(), 0, reading_bound(member.size_hint), whole)) {
                    return failed;
                }
                member.change = change_between(member.stamp, stamp_now(member.rest.get(), member.stamp), whole.size);
            } else if (auto failed = write_data(m_writer, batch->output.bytes().subspan(from, member.end - from))) {
                return failed;
            }
            from = member.end;
            if (auto failed = end(m_writer, whole.crc, whole.size)) return failed;
            report(member.name, std::max(member.since_walk, member.change), whole);
        }
        return std::nullopt;
    }
    FilePiece& piece = std::get<FilePiece>(item.content);
    const LargeFile& file = *piece.file;
    if (piece.first) {
        if (auto failed = begin(m_writer, file.name, file.size)) return failed;
        entry = {.open = true, .stamp = piece.stamp};
    } else if (!entry.open) {
        // The entry ended in an earlier piece, or was read on in order from
        // there: whatever this one read is not the entry's.
        return std::nullopt;
    }
    if (piece.failure) return piece.failure;
    if (piece.spoiled || piece.stamp != entry.stamp) {
        // Read at another time than the pieces before it, with the file
        // changed in between: joined to them, it would put two versions of
        // the file side by side. The entry goes on from here as one reading
        // in order.
        if (auto failed = write_rest(file.fd.get(), piece.offset, reading_bound(file.size), entry)) return failed;
        return end_large(file, entry);
    }
    if (auto failed = write_data(m_writer, piece.output.bytes())) return failed;
    entry.add(piece.crc, piece.size);
    if (!piece.last && !piece.ended) return std::nullopt;
    if (piece.grew) {
        const std::uint64_t offset = piece.offset + piece.length;
        if (auto failed = write_rest(file.fd.get(), offset, reading_bound(file.size), entry)) return failed;
    }
    return end_large(file, entry);
}

std::optional<ZipError> ArchivePipeline::end_large(const LargeFile& file, Entry& entry) {
    entry.open = false;
    if (auto failed = end(m_writer, entry.crc, entry.size)) return failed;
    const FileChange change = change_between(file.stamp, stamp_now(file.fd.get(), file.stamp), entry.size);
    report(file.name, std::max(file.since_walk, change), entry);
    return std::nullopt;
}

// A change of the file's bytes, or a reading that stopped before its end, is
// a line of its own, as archivers give it; the entry stays as it was read. A
// rename, a deletion or a change of mode left the entry whole and exact: that
// is worth a record for whoever looks, not a warning.
void ArchivePipeline::report(std::string_view name, FileChange change, const Entry& entry) const {
    if (entry.cut || change == FileChange::Content) return warn_changed(name, entry.size);
    if (change == FileChange::Metadata) {
        ORBO_DEBUG(k_target,
                   "{} was renamed, deleted or given another mode while it was archived; its contents did not "
                   "change: the package holds all its {} bytes",
                   name, entry.size);
    }
}

// A failed write is dropped: the archive must not fail because a warning
// could not be shown.
void ArchivePipeline::warn_changed(std::string_view name, std::uint64_t size) const {
    (void)m_warnings.line(fmt::format("{} {} changed while it was archived; the package holds the {} bytes read",
                                      m_warnings.style().yellow("Warning:"), name, size));
}

// The rest of a file from `offset` on, read in order and compressed here one
// piece at a time, up to `bound`: for a file that grew past its share since it
// was walked, and for one whose pieces were read at different times. Rare,
// and memory stays bounded however much the file grew. A range that changed
// on every reading is read again in smaller steps; where even the smallest
// one does, or at the bound, the reading ends, and the entry with it.
std::optional<ZipError> ArchivePipeline::write_rest(int fd, std::uint64_t offset, std::uint64_t bound, Entry& entry) {
    if (!m_writer_tools) m_writer_tools = std::make_unique<Worker>(m_root);
    Worker& tools = *m_writer_tools;
    // One byte more than a piece, to know whether another piece follows.
    const auto room = tools.room(k_piece + 1);
    util::PageBuffer output;
    std::size_t filled = 0;  // bytes read, not yet compressed
    std::size_t step = room.size();
    while (true) {
        // Up to one byte past the bound, to know whether the file goes on.
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>({step, room.size() - filled, bound + 1 - std::min(offset, bound)}));
        const auto read = read_unspoiled(m_read, fd, offset, room.data() + filled, want, stamp_now(fd, {}));
        if (!read) return read.error();
        if (!read->kept && step > k_smallest_step) {
            step = std::max(step / 16, k_smallest_step);
            continue;
        }
        bool last = !read->kept || read->size < want;
        entry.cut = entry.cut || !read->kept;
        offset += read->size;
        filled += read->size;
        if (offset > bound) {
            filled -= static_cast<std::size_t>(offset - bound);
            offset = bound;
            entry.cut = true;
            last = true;
        }
        if (!last && filled < room.size()) continue;
        const auto data = room.first(std::min(filled, k_piece));
        output.truncate(0);
        if (auto deflated = tools.deflater.deflate(data, last ? Piece::Last : Piece::Inner, output); !deflated) {
            return ZipError::file_creation(deflated.error());
        }
        if (auto failed = write_data(m_writer, output.bytes())) return failed;
        entry.add(crc_of(data), data.size());
        if (last) return std::nullopt;
        room[0] = room[k_piece];
        filled = 1;
    }
}

// The system's text does not name the file (one that vanished since the walk).
ZipError opening_failed(const fs::path& path, int error) {
    return ZipError::file_creation(fmt::format("{}: {}", display(path), util::os_error_text(error)));
}

}  // namespace orbo::sdk::internal::packages
