#include "sdk/internal/uploads/artifact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "controlplane/fork_handling.hpp"
#include "sdk/internal/task_queue.hpp"
#include "sdk/internal/uploads/libcurl.hpp"
#include "sdk/internal/uploads/store_message.hpp"
#include "util/log.hpp"
#include "util/processors.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

constexpr const char* k_target = "orbo_sdk::internal::artifact";
constexpr std::size_t k_default_upload_concurrency = 32;
// Files hashed and waiting for an upload thread, at most: enough to keep the
// hashing going while the uploads take their time (a slow store, one upload
// at a time), few enough to leave the process most of its descriptors
// (commonly 1,024).
constexpr std::size_t k_files_hashed_ahead = 16;
constexpr std::size_t k_room_to_wake_hashing = 8;
// The upload body is read from the file in pieces of at most this size.
constexpr std::size_t k_upload_read_size = 4096;

std::string path_text(const std::filesystem::path& path) { return util::text::lossy_utf8(path.native()); }

// How often a file that changed while it was read or sent is read again,
// and the pauses before each new reading (50 ms, doubling up to 800 ms: 1.55 s
// in all). A save caught in the middle is over by a later reading; a file
// that changes through all of them keeps changing.
constexpr int k_readings = 6;
constexpr std::chrono::milliseconds k_first_pause{50};

// The readings of one file, counted across its hashing and its uploads.
class Readings {
public:
    // Takes another reading after one that saw the file change, once a pause
    // (cut short by cancellation) is over; false when all were taken.
    bool another(const util::CancelToken& cancel) {
        if (m_taken == k_readings) return false;
        const auto until = std::chrono::steady_clock::now() + k_first_pause * (1 << (m_taken - 1));
        while (!cancel.cancelled() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                util::CancelToken::k_poll_interval, until - std::chrono::steady_clock::now()));
        }
        ++m_taken;
        return true;
    }

private:
    int m_taken = 1;
};

util::Error changed_failure(const std::filesystem::path& path) {
    return util::Error(fmt::format("{} changed while it was uploaded, {} times in a row: no upload of it was completed",
                                   path_text(path), k_readings));
}

// The file's content as a reading that saw no change took it.
std::expected<FileContent, FileHashError> read_steadily(const ReadOnlyFile& file, Readings& readings,
                                                        const util::CancelToken& cancel) {
    for (;;) {
        auto content = hash_file(file, cancel);
        if (content || content.error().stage != FileHashError::Stage::Changed) return content;
        if (!readings.another(cancel)) return content;
    }
}

// A failed hashing as the uploads report it, naming the file.
util::Error hashing_failure(FileHashError failure, const std::filesystem::path& path) {
    switch (failure.stage) {
        case FileHashError::Stage::Read:
            return failure.cause.context(fmt::format("Failed to read file for hashing: {}", path_text(path)));
        case FileHashError::Stage::Digest:
            return failure.cause.context(fmt::format("Failed to hash file: {}", path_text(path)));
        case FileHashError::Stage::Changed:
            return changed_failure(path).context(fmt::format("Failed to read file for hashing: {}", path_text(path)));
        case FileHashError::Stage::Cancelled: break;
    }
    return util::Error(util::k_cancelled_message);
}

// The body of a PUT: the bytes that were hashed, read from the file as they
// go out and hashed on the way. The last piece is held back until the whole
// is known to hash to the announced digest, in a file no longer or shorter
// than it was: otherwise the transfer ends without it, and a store completes
// no object that it did not get whole. A comparison of sizes and times alone
// would miss a write of the same size within one tick of the file system's
// clock.
class FileBody : public UploadBody {
public:
    FileBody(const ReadOnlyFile& file, const FileContent& content) : m_file(file), m_content(content) {}

    util::Result<std::size_t> read(std::span<char> buffer) override {
        if (!m_sha) {
            auto started = Sha256::start();
            if (!started) return util::fail(std::move(started.error()));
            m_sha.emplace(std::move(*started));
        }
        const auto room = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size(), k_upload_read_size, m_content.length - m_sent}));
        auto n = m_file.read_at(m_sent, buffer.first(room));
        if (!n) return util::fail(util::os_error(n.error()));
        if (*n == 0) return changed();
        if (auto updated = m_sha->update(buffer.first(*n)); !updated) return util::fail(std::move(updated.error()));
        m_sent += *n;
        if (m_sent == m_content.length) {
            auto digest = m_sha->finish();
            if (!digest) return util::fail(std::move(digest.error()));
            if (*digest != m_content.digest || written_since(m_file, m_content)) return changed();
        }
        return *n;
    }
    bool rewind() override {
        m_sent = 0;
        m_sha.reset();
        m_changed = false;
        return true;
    }
    // Whether the transfer ended because the file was not what was hashed.
    [[nodiscard]] bool changed_since_hashed() const { return m_changed; }

private:
    std::unexpected<util::Error> changed() {
        m_changed = true;
        return util::fail("the file changed since it was hashed");
    }

    const ReadOnlyFile& m_file;
    const FileContent& m_content;
    std::optional<Sha256> m_sha;
    std::uint64_t m_sent = 0;
    bool m_changed = false;
};

// One artifact's upload, once its content is known: a file that changed
// while it was sent is hashed again and sent again, as long as readings are
// left.
util::Result<HashedArtifactInfo> upload_one(const ArtifactUploader& uploader, const ArtifactInfo& artifact,
                                            const ReadOnlyFile& file, FileContent content, Readings readings,
                                            const util::CancelToken& cancel) {
    for (;;) {
        const std::string hash = content.digest.hex();
        auto entry = uploader.get_presigned_url(hash, cancel);
        if (!entry) {
            return util::fail(entry.error().context(fmt::format("Failed to get presigned url for hash: {}", hash)));
        }
        const std::optional<std::string>& url = entry->s3_presigned_upload_url;
        const auto failed = [&](util::Error error) {
            if (!url) return util::fail(std::move(error));
            return util::fail(error.context(fmt::format("Failed to upload file {} to artifact store url {}",
                                                        path_text(artifact.file_path), url_without_query(*url))));
        };
        StoreUpload sent = StoreUpload::Stored;
        if (!url) {
            // Held already: the file stands for that content if it has not
            // been written to since it was hashed.
            if (written_since(file, content)) {
                sent = StoreUpload::Changed;
            } else {
                ORBO_INFO(k_target, "File {} already uploaded, hash: {}", path_text(artifact.file_path), hash);
            }
        } else {
            auto put = uploader.upload_to_artifact_store(artifact, file, *url, content, cancel);
            if (!put) return failed(std::move(put.error()));
            sent = *put;
        }
        if (sent == StoreUpload::Stored) return HashedArtifactInfo{artifact, hash};
        ORBO_DEBUG(k_target, "{} changed while it was uploaded: reading it again", path_text(artifact.file_path));
        if (!readings.another(cancel)) return failed(changed_failure(artifact.file_path));
        auto again = read_steadily(file, readings, cancel);
        if (!again) return failed(hashing_failure(std::move(again.error()), artifact.file_path));
        content = *again;
    }
}

// Opens the artifacts of one hashing thread: files that a walk found beneath
// the directory it walked, through one opener per directory in turn (a
// directory's files come together in the list).
class ArtifactOpener {
public:
    util::Result<ReadOnlyFile> open(const ArtifactInfo& artifact) {
        if (!artifact.directory) return ReadOnlyFile::open(artifact.file_path);
        if (m_directory != artifact.directory.get()) {
            m_opener.emplace(artifact.directory->get());
            m_directory = artifact.directory.get();
        }
        return ReadOnlyFile::open(*m_opener, artifact.beneath);
    }

private:
    const util::Fd* m_directory = nullptr;
    std::optional<util::OpenBeneath> m_opener;
};

// What each thread of a batch's uploads does first and last. The uploads
// may go on after their run returned (cancelled, or failed on another file):
// until the last of their threads has ended, they are work in flight, which
// a child forked meanwhile would inherit half done, its locks held. Their
// threads register with OpenSSL as they start and leave it as they end, so
// that no fork lands while one takes OpenSSL's lock of the whole process.
// The work was given up on when `work` was cancelled.
BoundedTaskQueue::ThreadHooks upload_thread_hooks(const util::CancelToken& work) {
    auto in_flight = std::make_shared<const controlplane::WorkInFlight>(controlplane::WorkInFlight::LeftByRun{}, work);
    // Held by the queue's hooks, so it ends with the queue's last thread.
    return {.at_start = enter_thread_tls_state, .at_end = [in_flight] { release_thread_tls_state(); }};
}

// The shared state of one parallel upload. Hashing threads and upload tasks
// hold it by shared pointer, so the uploads that go on after the call has
// returned never touch freed memory.
struct Batch {
    Batch(std::vector<ArtifactInfo> list, ArtifactUploader copy)
        : artifacts(std::move(list)),
          uploader(std::move(copy)),
          results(artifacts.size()),
          uploads(BoundedTaskQueue::create(upload_concurrency(), upload_thread_hooks(cancel))),
          max_open_files(upload_concurrency() + hash_thread_count() + k_files_hashed_ahead) {}

    const std::vector<ArtifactInfo> artifacts;
    const ArtifactUploader uploader;
    // The work's own token: cancelled by the caller's token (passed on by the
    // waiting thread, the only one that asks the caller's) or by process exit.
    const util::CancelToken cancel{[] { return process_exit_token().cancelled(); }};

    std::atomic<std::size_t> next_to_hash{0};
    std::atomic<bool> stop_hashing{false};
    // Set when a hasher gave up on cancellation: the files after it have no
    // result at all.
    std::atomic<bool> hashing_cancelled{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t hashers_running = 0;
    std::optional<util::Error> hash_failure;
    std::vector<std::optional<util::Result<HashedArtifactInfo>>> results;
    std::atomic<std::size_t> uploads_started{0};  // read under `mutex` once hashing has ended
    std::size_t uploads_ended = 0;
    std::optional<util::Error> abnormal_end;
    std::shared_ptr<BoundedTaskQueue> uploads;
    // Each file is open from its hashing to the end of its upload. Hashing
    // waits while this many are open (those being hashed or sent, and a
    // queue of hashed ones), so that a long list whose uploads lag behind
    // holds a bounded number of descriptors.
    const std::size_t max_open_files;
    std::size_t open_files = 0;  // under `mutex`
    std::condition_variable room;

    void record_hash_failure(util::Error error) {
        stop_hashing = true;
        std::lock_guard lock(mutex);
        if (!hash_failure) hash_failure = std::move(error);
    }

    // Counts a file about to be opened, once fewer than max_open_files are;
    // false when the hashing stops first.
    bool take_room() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stop_hashing || cancel.cancelled()) return false;
            if (open_files < max_open_files) break;
            room.wait_for(lock, util::CancelToken::k_poll_interval);
        }
        ++open_files;
        return true;
    }
    // Hashing goes on once a few places are free, not at each one: a wake-up
    // per file would cost the uploads more than the hashing gains.
    void give_room() {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            wake = open_files-- == max_open_files - k_room_to_wake_hashing;
        }
        if (wake) room.notify_all();
    }
};

// A file of the batch from its opening to the end of its upload, which ends
// when the last holder lets go (an upload never run included).
struct HeldFile {
    explicit HeldFile(std::shared_ptr<Batch> owner) : batch(std::move(owner)) {}
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() {
        file.reset();
        batch->give_room();
    }

    std::shared_ptr<Batch> batch;
    std::optional<ReadOnlyFile> file;
};

void start_upload(const std::shared_ptr<Batch>& batch, std::size_t index, std::shared_ptr<HeldFile> held,
                  const FileContent& content, const Readings& readings) {
    ++batch->uploads_started;
    auto task = [batch, index, held = std::move(held), content, readings] {
        std::optional<util::Result<HashedArtifactInfo>> result;
        std::optional<util::Error> crash;
        try {
            result = upload_one(batch->uploader, batch->artifacts[index], *held->file, content, readings,
                                batch->cancel);
        } catch (const std::exception& e) {
            crash = util::Error(
                fmt::format("upload task {} panicked with message {}", index, util::text::debug_quote(e.what())));
        } catch (...) {
            crash = util::Error(fmt::format("upload task {} panicked", index));
        }
        std::lock_guard lock(batch->mutex);
        if (result) batch->results[index] = std::move(*result);
        const bool crashed = crash.has_value();
        if (crash && !batch->abnormal_end) batch->abnormal_end = std::move(crash);
        ++batch->uploads_ended;
        // Wake the waiting caller only when it may be done: a wake-up per
        // file would take processor time from the hashing.
        if (crashed || (batch->hashers_running == 0 && batch->uploads_ended == batch->uploads_started)) {
            batch->changed.notify_all();
        }
    };
    if (auto submitted = batch->uploads->submit(std::move(task)); !submitted) {
        std::lock_guard lock(batch->mutex);
        if (!batch->abnormal_end) {
            batch->abnormal_end = submitted.error().context(fmt::format("upload task {} could not start", index));
        }
        ++batch->uploads_ended;
        batch->changed.notify_all();
    }
}

// Opens and hashes the artifact at `index` and starts its upload; false when
// the hashing stops.
bool hash_one(const std::shared_ptr<Batch>& batch, std::size_t index, ArtifactOpener& opener) {
    if (!batch->take_room()) return false;
    auto held = std::make_shared<HeldFile>(batch);
    const ArtifactInfo& artifact = batch->artifacts[index];
    auto file = opener.open(artifact);
    if (!file) {
        batch->record_hash_failure(
            file.error().context(fmt::format("Failed to open file for hashing: {}", path_text(artifact.file_path))));
        return false;
    }
    held->file.emplace(std::move(*file));
    Readings readings;
    auto content = read_steadily(*held->file, readings, batch->cancel);
    if (!content) {
        if (content.error().stage == FileHashError::Stage::Cancelled) {
            batch->hashing_cancelled = true;
            batch->stop_hashing = true;
        } else {
            batch->record_hash_failure(hashing_failure(std::move(content.error()), artifact.file_path));
        }
        return false;
    }
    start_upload(batch, index, std::move(held), *content, readings);
    return true;
}

// One hashing worker: takes the next artifact in list order until the list
// is done or a failure stops the hashing.
void hash_worker(const std::shared_ptr<Batch>& batch) {
    ArtifactOpener opener;
    while (!batch->stop_hashing) {
        const std::size_t index = batch->next_to_hash++;
        if (index >= batch->artifacts.size()) break;
        if (!hash_one(batch, index, opener)) break;
    }
    std::lock_guard lock(batch->mutex);
    --batch->hashers_running;
    batch->changed.notify_all();
}

// Waits until `done` holds. Between waits it asks the caller's token, on this
// thread only, and passes a cancellation on to the batch's work; returns
// false then.
template <class Done>
bool wait_for(Batch& batch, const util::CancelToken& caller, Done done) {
    for (;;) {
        {
            std::unique_lock lock(batch.mutex);
            if (batch.changed.wait_for(lock, util::CancelToken::k_poll_interval, done)) return true;
        }
        if (caller.cancelled()) {
            batch.cancel.cancel();
            batch.stop_hashing = true;
            return false;
        }
    }
}

}  // namespace

std::size_t upload_concurrency() {
    return util::positive_count_from_env("ORBO_UPLOAD_CONCURRENCY", k_default_upload_concurrency);
}

ArtifactUploader::ArtifactUploader(std::shared_ptr<ArtifactService> service, std::shared_ptr<const HttpClient> http)
    : m_service(std::move(service)), m_http(std::move(http)) {}

util::Result<std::map<std::string, std::string>> ArtifactUploader::parallel_upload_artifacts(
    const std::vector<ArtifactInfo>& artifacts, const util::CancelToken& cancel) const {
    std::map<std::string, std::string> uploaded;
    if (artifacts.empty()) return uploaded;

    auto batch = std::make_shared<Batch>(artifacts, *this);
    // Once hashing has ended no upload is added: the upload threads may end
    // when they run out of work, whichever way this call returns.
    struct CloseUploads {
        BoundedTaskQueue& queue;
        ~CloseUploads() { queue.close(); }
    };

    // 1. Hash on our own workers; each hashed file starts its upload at once.
    const std::size_t workers = std::min(hash_thread_count(), artifacts.size());
    std::vector<std::jthread> hashers;
    hashers.reserve(workers);
    std::optional<util::Error> start_failure;
    for (std::size_t i = 0; i < workers; ++i) {
        {
            std::lock_guard lock(batch->mutex);
            ++batch->hashers_running;
        }
        try {
            hashers.emplace_back([batch] {
                const ThreadTlsState tls;
                hash_worker(batch);
            });
        } catch (const std::system_error& error) {
            std::lock_guard lock(batch->mutex);
            --batch->hashers_running;
            start_failure = util::os_error(error.code().value());
            break;
        }
    }
    if (hashers.empty()) {
        return util::fail(start_failure.value_or(util::Error("no hashing thread could start"))
                              .context("Failed to spawn artifact upload tasks"));
    }

    // 2. Wait for the hashing; a failure there is reported before any upload
    //    result, and the uploads already started go on without us.
    const bool hashed = wait_for(*batch, cancel, [&] { return batch->hashers_running == 0; });
    if (!hashed) {
        std::unique_lock lock(batch->mutex);
        batch->changed.wait(lock, [&] { return batch->hashers_running == 0; });
    }
    hashers.clear();
    const CloseUploads close_uploads{*batch->uploads};
    // The batch's own token also fires when the process exits; then some files
    // were never hashed, and a hasher that gave up says so.
    if (!hashed || batch->hashing_cancelled || batch->cancel.cancelled()) {
        return util::fail(util::k_cancelled_message);
    }
    if (batch->hash_failure) return util::fail(batch->hash_failure->context("Failed to spawn artifact upload tasks"));

    // 3. Wait for every upload; one that ended abnormally ends the wait at once.
    const bool ended = wait_for(*batch, cancel, [&] {
        return batch->abnormal_end.has_value() || batch->uploads_ended == batch->uploads_started;
    });
    if (!ended) return util::fail(util::k_cancelled_message);
    std::lock_guard lock(batch->mutex);
    if (batch->abnormal_end) {
        return util::fail(batch->abnormal_end->context("Failed to wait for artifact upload tasks to complete"));
    }

    // 4. Results in list order: the first failure is the one reported.
    for (auto& result : batch->results) {
        if (!result->has_value()) {
            return util::fail(result->error()
                                  .context("Failed to upload artifact")
                                  .context("Failed to collect artifact upload results"));
        }
        const HashedArtifactInfo& hashed_artifact = **result;
        uploaded[path_text(hashed_artifact.info.relative_path)] = hashed_artifact.hash;
    }
    return uploaded;
}

std::expected<GetArtifactUploadUrlsResponse, controlplane::GrpcStatus>
ControlPlaneArtifactService::get_artifact_upload_urls(const GetArtifactUploadUrlsRequest& request,
                                                      const util::CancelToken&) {
    return m_client.get_artifact_upload_urls(request);
}

util::Result<UploadUrl> ArtifactUploader::get_presigned_url(const std::string& hash,
                                                            const util::CancelToken& cancel) const {
    GetArtifactUploadUrlsRequest request;
    request.sha256_hashes.push_back(hash);
    auto reply = m_service->get_artifact_upload_urls(request, cancel);
    if (!reply) {
        return util::fail(reply.error().to_error().context(
            fmt::format("Grpc error getting presigned upload url for hash: {}", hash)));
    }
    if (reply->upload_urls.empty()) {
        return util::fail(fmt::format("Server returned empty presigned url response for hash: {}", hash));
    }
    UploadUrl entry = reply->upload_urls.front();
    // A refusal must not pass for content that the store holds already.
    if (entry.error && !entry.error->empty()) {
        return util::fail(fmt::format("Server returned an error instead of a presigned url for hash: {}, error: {}",
                                      hash, util::text::debug_quote(*entry.error)));
    }
    return entry;
}

util::Result<StoreUpload> ArtifactUploader::upload_to_artifact_store(const ArtifactInfo& artifact,
                                                                     const ReadOnlyFile& file, const std::string& url,
                                                                     const FileContent& content,
                                                                     const util::CancelToken& cancel) const {
    // A file written to since it was hashed is not sent at all.
    if (written_since(file, content)) return StoreUpload::Changed;
    const std::string shown_url = url_without_query(url);
    ORBO_INFO(k_target, "Uploading artifact to S3: {} to {}", util::text::debug_quote(artifact.file_path.native()),
              util::text::debug_quote(shown_url));
    PutRequest request{url,
                       {{"x-amz-checksum-sha256", content.digest.base64()}, {"x-amz-sdk-checksum-algorithm", "SHA256"}},
                       content.length};
    FileBody body(file, content);
    StoreMessage message;
    auto reply = m_http->put(request, body, message, cancel);
    // A body that was not what was hashed never went out whole, whatever the
    // store answered.
    if (!reply) {
        const PutError& error = reply.error();
        if (error.kind == PutError::Kind::Cancelled) return util::fail(error.error);
        if (body.changed_since_hashed()) return StoreUpload::Changed;
        if (error.kind == PutError::Kind::ReplyBody) {
            return util::fail(
                error.error.context(fmt::format("Artifact store upload failed with status ({})", error.status)));
        }
        return util::fail(error.error.context(fmt::format("Error in HTTP upload to artifact store: {}", shown_url)));
    }
    if (body.changed_since_hashed()) return StoreUpload::Changed;
    if (reply->status >= 200 && reply->status <= 299) return StoreUpload::Stored;
    return util::fail(fmt::format("Artifact store upload failed with status ({}), error: {}", reply->status,
                                  util::text::debug_quote(util::text::lossy_utf8(message.text()))));
}

}  // namespace orbo::sdk::internal::uploads
