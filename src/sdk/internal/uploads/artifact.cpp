#include "sdk/internal/uploads/artifact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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
// The upload body is read from the file in pieces of at most this size.
constexpr std::size_t k_upload_read_size = 4096;

std::string path_text(const std::filesystem::path& path) { return util::text::lossy_utf8(path.native()); }

class FileBody : public UploadBody {
public:
    explicit FileBody(const ReadOnlyFile& file) : m_file(file) {}
    util::Result<std::size_t> read(std::span<char> buffer) override {
        auto n = m_file.read(buffer.first(std::min(buffer.size(), k_upload_read_size)));
        if (!n) return util::fail(util::os_error(n.error()));
        return *n;
    }
    bool rewind() override { return m_file.rewind().has_value(); }

private:
    const ReadOnlyFile& m_file;
};

// One artifact's upload, once its hash is known.
util::Result<HashedArtifactInfo> upload_one(const ArtifactUploader& uploader, const ArtifactInfo& artifact,
                                            const std::string& hash, const Sha256Digest& digest,
                                            const util::CancelToken& cancel) {
    auto entry = uploader.get_presigned_url(hash, cancel);
    if (!entry) return util::fail(entry.error().context(fmt::format("Failed to get presigned url for hash: {}", hash)));
    if (!entry->s3_presigned_upload_url) {
        ORBO_INFO(k_target, "File {} already uploaded, hash: {}", path_text(artifact.file_path), hash);
    } else {
        const std::string& url = *entry->s3_presigned_upload_url;
        if (auto sent = uploader.upload_to_artifact_store(artifact, url, digest, cancel); !sent) {
            return util::fail(sent.error().context(fmt::format("Failed to upload file {} to artifact store url {}",
                                                               path_text(artifact.file_path), url_without_query(url))));
        }
    }
    return HashedArtifactInfo{artifact, hash};
}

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
          uploads(BoundedTaskQueue::create(upload_concurrency(), upload_thread_hooks(cancel))) {}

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

    void record_hash_failure(util::Error error) {
        stop_hashing = true;
        std::lock_guard lock(mutex);
        if (!hash_failure) hash_failure = std::move(error);
    }
};

void start_upload(const std::shared_ptr<Batch>& batch, std::size_t index, const Sha256Digest& digest) {
    ++batch->uploads_started;
    auto task = [batch, index, digest] {
        std::optional<util::Result<HashedArtifactInfo>> result;
        std::optional<util::Error> crash;
        try {
            result = upload_one(batch->uploader, batch->artifacts[index], digest.hex(), digest, batch->cancel);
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

// One hashing worker: takes the next artifact in list order until the list
// is done or a failure stops the hashing.
void hash_worker(const std::shared_ptr<Batch>& batch) {
    while (!batch->stop_hashing) {
        const std::size_t index = batch->next_to_hash++;
        if (index >= batch->artifacts.size()) break;
        const auto& path = batch->artifacts[index].file_path;
        auto digest = sha256_file(path, batch->cancel);
        if (!digest) {
            switch (digest.error().stage) {
                case FileHashError::Stage::Open:
                    batch->record_hash_failure(digest.error().cause.context(
                        fmt::format("Failed to open file for hashing: {}", path_text(path))));
                    break;
                case FileHashError::Stage::Read:
                    batch->record_hash_failure(digest.error().cause.context(
                        fmt::format("Failed to read file for hashing: {}", path_text(path))));
                    break;
                case FileHashError::Stage::Digest:
                    batch->record_hash_failure(
                        digest.error().cause.context(fmt::format("Failed to hash file: {}", path_text(path))));
                    break;
                case FileHashError::Stage::Cancelled:
                    batch->hashing_cancelled = true;
                    batch->stop_hashing = true;
                    break;
            }
            break;
        }
        start_upload(batch, index, *digest);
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

util::Status ArtifactUploader::upload_to_artifact_store(const ArtifactInfo& artifact, const std::string& url,
                                                        const Sha256Digest& digest,
                                                        const util::CancelToken& cancel) const {
    const std::string shown_url = url_without_query(url);
    ORBO_INFO(k_target, "Uploading artifact to S3: {} to {}", util::text::debug_quote(artifact.file_path.native()),
              util::text::debug_quote(shown_url));
    auto file = ReadOnlyFile::open(artifact.file_path);
    if (!file) {
        return util::fail(util::os_error(file.error())
                              .context(fmt::format("Error opening file when uploading to artifact store: {}",
                                                   path_text(artifact.file_path))));
    }
    auto size = file->size();
    if (!size) return util::fail(util::os_error(size.error()));

    PutRequest request{
        url, {{"x-amz-checksum-sha256", digest.base64()}, {"x-amz-sdk-checksum-algorithm", "SHA256"}}, *size};
    FileBody body(*file);
    StoreMessage message;
    auto reply = m_http->put(request, body, message, cancel);
    if (!reply) {
        switch (reply.error().kind) {
            case PutError::Kind::Send:
                return util::fail(
                    reply.error().error.context(fmt::format("Error in HTTP upload to artifact store: {}", shown_url)));
            case PutError::Kind::ReplyBody:
                return util::fail(reply.error().error.context(
                    fmt::format("Artifact store upload failed with status ({})", reply.error().status)));
            case PutError::Kind::Cancelled: return util::fail(reply.error().error);
        }
    }
    if (reply->status >= 200 && reply->status <= 299) return {};
    return util::fail(fmt::format("Artifact store upload failed with status ({}), error: {}", reply->status,
                                  util::text::debug_quote(util::text::lossy_utf8(message.text()))));
}

}  // namespace orbo::sdk::internal::uploads
