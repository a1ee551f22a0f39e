#pragma once
// The archive's compression line. The caller hands over the walked files in
// archive order. Small files go to a pool of workers in batches (up to 64
// files or 1 MiB), larger ones in pieces of 1 MiB that the workers compress
// side by side and that join into one Deflate stream (piece_deflater.hpp).
// The workers open, read and compress; one writer thread puts the results
// into the archive in the caller's order and logs the warnings there too, so
// records and failures come in walk order as if one thread did everything.
// The bytes handed over but not yet written are capped, and what a batch
// holds is what its files measured when they were walked, so memory does not
// grow with the size of the tree or of its files, nor with files that grew
// since the walk.
//
// An entry is one reading of its file from its start to where it ended, as
// if one thread had read it front to back. Pieces are read side by side, so
// each keeps the file's stamp (size and change time) from its reading, and
// only pieces read while the file had the first piece's stamp are joined: at
// the first piece read at another time (the file changed in between) the
// writer reads on from there in order itself. A file that ends within a
// piece that is not its last (it was cut short while it was read) ends its
// entry there, and its later pieces are dropped, whatever they read; one that
// grew goes on to its new end, but no further than its size at opening plus
// a fixed margin. A range that every reading of saw the file change is not
// kept: the reading, and the entry, end before it. So an entry never holds
// bytes of the file away from their place in it, nor bytes of an older
// version after a newer one. A file whose bytes changed while it was read,
// or whose reading ended before its end, is named on the warnings console; a
// file only renamed, deleted or given another mode meanwhile, in a debug
// record. So is a file whose size or change time differ between the walk's
// look at it and its opening (one caught in the middle of a save, say).
//
// Files are opened by their paths beneath one directory, following no link
// on the way (util::OpenBeneath): a link swapped in for one of the
// directories since the walk fails the open rather than leading out of it.

#include <fcntl.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/internal/packages/archive.hpp"
#include "sdk/internal/packages/file_reading.hpp"
#include "sdk/internal/packages/zip_writer.hpp"
#include "util/console.hpp"
#include "util/open_beneath.hpp"
#include "util/page_buffer.hpp"

namespace orbo::sdk::internal::packages {

// A file by its device and inode: the archive's own file is never packed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// A walked file for the line.
struct WalkedFile {
    // Opened beneath the line's root (PipelineOptions::root), no link followed.
    std::filesystem::path path;
    // Named in the line's messages; empty: `path`.
    std::filesystem::path shown = {};
    // Its size when it was walked, which decides how it is split and what it costs.
    std::uint64_t size = 0;
    // What the walk's own stat(2) saw, when it took one: a file that differs
    // from it when it is opened changed after the walk (it may be caught in
    // the middle of a save) and is named as changed.
    std::optional<Stamp> walked = std::nullopt;
};

// The failure of a walked file at `path` that cannot be opened, `error`
// (errno) saying why: it fails the archive, naming the file.
ZipError opening_failed(const std::filesystem::path& path, int error);

struct PipelineOptions {
    unsigned threads = 1;   // workers, at least one
    FileIdentity archive;   // the archive's own file, never packed
    FileRead read = {};     // empty: pread itself
    // The directory that files are opened beneath, open until the line is
    // finished: the walk's root. AT_FDCWD: the working directory (and "/"
    // for absolute paths).
    int root = AT_FDCWD;
};

class ArchivePipeline {
public:
    // Workers feeding `writer`; the warning that a file changed while it was
    // read is a line on `warnings`.
    ArchivePipeline(ZipWriter& writer, util::Console warnings, PipelineOptions options = {});
    // Stops the threads; an unfinished archive stays unfinished.
    ~ArchivePipeline();
    ArchivePipeline(const ArchivePipeline&) = delete;
    ArchivePipeline& operator=(const ArchivePipeline&) = delete;

    // Queues the walked file as the entry `name`. Its bytes are read up to
    // its end when a worker gets to it. A file that cannot be opened or read
    // fails the line at its place; one that is no regular file by then is
    // left out with a warning. Blocks while too many bytes are in flight.
    // False once a failure is queued, or once the line has failed (seen when
    // work is handed over): the caller stops and learns the failure from
    // `finish`.
    [[nodiscard]] bool add_file(std::string name, WalkedFile file);
    // The file at `path` that measured `size` when it was walked.
    [[nodiscard]] bool add_file(std::string name, std::filesystem::path path, std::uint64_t size) {
        return add_file(std::move(name), WalkedFile{.path = std::move(path), .size = size});
    }
    // Queues a warning record, logged between the entries around it.
    [[nodiscard]] bool add_warning(std::string text);
    // Queues a failure: the line ends there, unless an entry before it fails first.
    void add_failure(ZipError error);

    // Waits until everything queued is in the archive, then finishes it; or
    // the first failure in the caller's order.
    std::expected<void, ZipError> finish();

private:
    struct Item;
    struct Note;
    struct Batch;
    struct Member;
    struct FilePiece;
    struct LargeFile;
    struct Worker;
    struct Entry;

    bool push(std::unique_ptr<Item> item);
    bool flush_batch();
    bool add_large_file(std::string name, const WalkedFile& file);
    void work();
    void run(Item& item, Worker& worker);
    bool compress(Member& member, Batch& batch, std::size_t budget, Worker& worker) const;
    void write_out();
    std::optional<ZipError> write(Item& item, Entry& entry);
    std::optional<ZipError> end_large(const LargeFile& file, Entry& entry);
    std::optional<ZipError> write_rest(int fd, std::uint64_t offset, std::uint64_t bound, Entry& entry);
    void report(std::string_view name, FileChange change, const Entry& entry) const;
    void warn_changed(std::string_view name, std::uint64_t size) const;
    void fail(ZipError error);

    ZipWriter& m_writer;
    util::Console m_warnings;  // the writer's thread only
    FileIdentity m_archive;
    FileRead m_read;
    int m_root;
    // The caller's thread only.
    std::unique_ptr<Item> m_batch;  // small files not yet handed over
    std::size_t m_batch_bytes = 0;
    bool m_doomed = false;  // a failure is queued: nothing after it counts
    util::OpenBeneath m_opener;  // for large files
    // The writer's thread only: for the rare file that grew past its share.
    std::unique_ptr<Worker> m_writer_tools;

    std::mutex m_mutex;
    std::condition_variable m_work_ready;  // workers wait for items to work on
    std::condition_variable m_item_ready;  // the writer waits for the next item in order
    std::condition_variable m_room;        // the caller waits for room
    std::deque<std::unique_ptr<Item>> m_items;  // in archive order, up to the writer
    std::deque<Item*> m_work;                   // items not yet taken by a worker
    std::size_t m_in_flight = 0;                // bytes handed over but not yet written
    bool m_closing = false;                     // no more items will come
    bool m_stopping = false;                    // give up: failure or abandonment
    bool m_written = false;                     // the writer has emptied the queue
    std::optional<ZipError> m_failure;

    std::vector<std::thread> m_workers;
    std::thread m_writer_thread;
};

}  // namespace orbo::sdk::internal::packages
