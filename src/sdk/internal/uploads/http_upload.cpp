// CURLOPT_PROTOCOLS and CURLOPT_REDIR_PROTOCOLS are deprecated since
// libcurl 7.85, and still the only protocol restriction that older libraries
// (Ubuntu 22.04's, RHEL 8 and 9's) know: used below where the newer options
// are refused.
#define CURL_DISABLE_DEPRECATION

#include "sdk/internal/uploads/http_upload.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "controlplane/fork_handling.hpp"
#include "controlplane/uri.hpp"
#include "net/liveness.hpp"
#include "net/proxy.hpp"
#include "sdk/internal/uploads/curl_handles.hpp"
#include "sdk/internal/uploads/curl_roots.hpp"
#include "sdk/internal/uploads/curl_text_roots.hpp"
#include "sdk/internal/uploads/libcurl.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::uploads {
namespace {

constexpr const char* k_target = "orbo_sdk::internal::uploads";

// The state that libcurl's callbacks of one transfer work on.
struct Transfer {
    UploadBody* body;
    std::uint64_t length;
    std::uint64_t remaining;
    ReplySink* error_body;
    CurlRoots* roots = nullptr;  // what new connections trust, unless libcurl is given the roots as text
    std::optional<util::Error> body_error{};
    std::optional<util::Error> trust_error{};
    long head_status = 0;   // status line of the header block being read
    long final_status = 0;  // set when a final (not 1xx) head is complete
    std::chrono::steady_clock::time_point final_head_at{};
    std::uint64_t success_body = 0;  // bytes of a successful reply's body so far
    bool error_body_ended = false;   // the sink wanted no more: the transfer was ended there
};

bool success(long status) { return status >= 200 && status <= 299; }

// A successful head came, and its body has not ended within the time a short
// body takes: the answer is in, and the rest is not waited for.
bool success_body_waited_out(const Transfer& transfer) {
    return success(transfer.final_status) &&
           std::chrono::steady_clock::now() - transfer.final_head_at >= HttpClient::k_success_body_wait;
}

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->remaining == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, transfer->remaining));
    auto n = transfer->body->read(std::span<char>(buffer, want));
    if (!n) {
        transfer->body_error = n.error();
        return CURL_READFUNC_ABORT;
    }
    if (*n == 0) {
        // The declared length was not reached: stopping here would let the
        // peer wait for bytes that never come, or take a short body as whole.
        transfer->body_error = util::Error(fmt::format("the body ended after {} of {} bytes",
                                                       transfer->length - transfer->remaining, transfer->length));
        return CURL_READFUNC_ABORT;
    }
    transfer->remaining -= std::min<std::uint64_t>(*n, transfer->remaining);
    return std::min(*n, want);
}

// libcurl sends a request again when the kept connection it went out on turns
// out to have been closed by the server before a byte of answer: the body
// starts over.
int seek_callback(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET || !transfer->body->rewind()) return CURL_SEEKFUNC_CANTSEEK;
    transfer->remaining = transfer->length;
    return CURL_SEEKFUNC_OK;
}

// Tracks the reply heads: a status line opens a block, an empty line closes
// it. Interim 1xx heads do not count.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->head_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            long status = 0;
            for (char c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') return size * count;
                status = status * 10 + (c - '0');
            }
            transfer->head_status = status;
        }
    } else if ((line == "\r\n" || line == "\n") && transfer->head_status >= 200) {
        transfer->final_status = transfer->head_status;
        transfer->final_head_at = std::chrono::steady_clock::now();
    }
    return size * count;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A successful reply's body is dropped; a short one is read to its end so
    // that the connection stays usable, a long one ends the transfer.
    if (success(transfer->final_status)) {
        transfer->success_body += n;
        return transfer->success_body > HttpClient::k_max_success_body ? 0 : n;
    }
    // A failed reply's body holds the reason: read while the sink wants it.
    if (!transfer->error_body->take(std::string_view(data, n))) {
        transfer->error_body_ended = true;
        return 0;
    }
    return n;
}

// A new TLS connection (the one to the store, or to an https proxy) trusts
// the roots of its moment.
CURLcode ssl_context_callback(CURL*, void* ssl_ctx, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (auto installed = transfer->roots->install(ssl_ctx); !installed) {
        transfer->trust_error = std::move(installed.error());
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// Removes `secret` (a query string) wherever it appears in `text`.
std::string scrub(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.erase(at, secret.size());
    }
    return text;
}

// A failure to send the request or to get an answer, without the URL's secret.
std::unexpected<PutError> send_failure(std::string text, std::string_view query,
                                       const std::vector<std::string>& causes = {}) {
    std::vector<std::string> scrubbed;
    for (const auto& cause : causes) scrubbed.push_back(scrub(cause, query));
    return std::unexpected(
        PutError{PutError::Kind::Send, 0, util::Error(scrub(std::move(text), query), std::move(scrubbed))});
}

// Every socket libcurl makes for a request (to the server or to a proxy)
// finds out a silent loss as the control plane's do.
int watch_socket(void*, curl_socket_t fd, curlsocktype) {
    net::watch_for_silence(fd);
    return CURL_SOCKOPT_OK;
}

// What one request is made of, for `set_request_options`.
struct RequestSetup {
    const PutRequest& request;
    curl_slist* headers;
    Transfer& transfer;
    char* error_buffer;  // CURL_ERROR_SIZE bytes
    CURLSH* share;       // null: nothing shared
};

// Sets every option of the request but its route. Every option counts (the
// protocol restriction above all): the first refused one is returned, and a
// request that cannot be set up whole is not sent.
CURLcode set_request_options(const LibCurl& curl, CURL* h, const RequestSetup& setup) {
    CURLcode refused = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK) refused = curl.easy_setopt(h, option, value);
    };
    // The protocols by name where libcurl knows the option (7.85 on), else
    // as the bit mask that every older one takes.
    const auto restrict_protocols = [&](CURLoption by_name, CURLoption by_mask) {
        if (refused != CURLE_OK) return;
        const CURLcode named = curl.easy_setopt(h, by_name, "http,https");
        if (named == CURLE_OK) return;
        if (curl.easy_setopt(h, by_mask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) != CURLE_OK) {
            refused = named;
        }
    };
    set(CURLOPT_ERRORBUFFER, setup.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    restrict_protocols(CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS);
    restrict_protocols(CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SOCKOPTFUNCTION, watch_socket);
    if (setup.share != nullptr) set(CURLOPT_SHARE, setup.share);
    set(CURLOPT_URL, setup.request.url.c_str());
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(setup.request.content_length));
    set(CURLOPT_HTTPHEADER, setup.headers);
    set(CURLOPT_READFUNCTION, read_callback);
    set(CURLOPT_READDATA, &setup.transfer);
    set(CURLOPT_SEEKFUNCTION, seek_callback);
    set(CURLOPT_SEEKDATA, &setup.transfer);
    set(CURLOPT_HEADERFUNCTION, header_callback);
    set(CURLOPT_HEADERDATA, &setup.transfer);
    set(CURLOPT_WRITEFUNCTION, write_callback);
    set(CURLOPT_WRITEDATA, &setup.transfer);
    return refused;
}

// Runs the transfer of `easy` on `multi` to its end: libcurl's result, or
// nothing when `cancel` ended it first, or the text of a failure of the multi
// interface itself. A successful head whose body is not over in time ends it
// too, as a success. Driven here rather than by curl_easy_perform so that
// cancellation is seen within one poll interval even while the peer is silent.
std::expected<std::optional<CURLcode>, std::string> perform(const LibCurl& curl, CURLM* multi, CURL* easy,
                                                            const Transfer& transfer, const util::CancelToken& cancel) {
    Attached attached(curl, multi, easy);
    if (!attached.ok()) return std::unexpected("failed to start the HTTP request");
    const auto interval = static_cast<int>(util::CancelToken::k_poll_interval.count());
    bool idle_before = false;
    for (;;) {
        int running = 0;
        const CURLMcode code = curl.multi_perform(multi, &running);
        if (code != CURLM_OK) return std::unexpected(curl.multi_strerror(code));
        if (running == 0) break;
        if (cancel.cancelled()) return std::nullopt;
        if (success_body_waited_out(transfer)) return CURLE_OK;
        // The wait is outside OpenSSL, and may be long.
        const controlplane::ForksLetIn waiting;
        CURLMcode polled = CURLM_OK;
        if (curl.multi_poll != nullptr) {
            polled = curl.multi_poll(multi, nullptr, 0, interval, nullptr);
        } else {
            // curl_multi_wait returns at once when libcurl has no socket
            // to wait on (while a name resolves in its thread, say): a
            // second such return in a row waits out the interval, as
            // libcurl's own examples do, rather than spin.
            int sockets = 0;
            polled = curl.multi_wait(multi, nullptr, 0, interval, &sockets);
            if (polled == CURLM_OK && sockets == 0 && idle_before) {
                std::this_thread::sleep_for(util::CancelToken::k_poll_interval);
            }
            idle_before = sockets == 0;
        }
        if (polled != CURLM_OK) return std::unexpected(curl.multi_strerror(polled));
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    return result;
}

// The answer of a transfer that ran to its end with `result`.
std::expected<PutReply, PutError> reply_of(const LibCurl& curl, CURLcode result, Transfer& transfer,
                                           const char* error_buffer, std::string_view query) {
    const auto send_error = [&](std::string text) { return send_failure(std::move(text), query); };
    if (transfer.trust_error) {
        return send_failure(transfer.trust_error->message(), query, transfer.trust_error->causes());
    }
    if (transfer.body_error) {
        return send_error(fmt::format("failed to read the request body: {}", transfer.body_error->message()));
    }
    if (result == CURLE_WRITE_ERROR && transfer.error_body_ended) result = CURLE_OK;
    if (result != CURLE_OK) {
        std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl.easy_strerror(result);
        if (success(transfer.final_status)) return PutReply{transfer.final_status};
        if (transfer.final_status != 0) {
            return std::unexpected(
                PutError{PutError::Kind::ReplyBody, transfer.final_status, util::Error(scrub(std::move(text), query))});
        }
        return send_error(std::move(text));
    }
    // libcurl reports a reply whose connection closed inside its header block
    // as complete, with the status line's code: no head ended, so no answer came.
    if (transfer.final_status == 0) return send_error("the reply ended inside its header block");
    return PutReply{transfer.final_status};
}

// The proxy's user and password were percent-decoded when the variable was
// read, and libcurl percent-decodes these options once more: each '%' goes to
// it as "%25", so that "%34" in a password reaches the proxy as it is, the
// credentials the control plane's CONNECT carries too.
std::string as_curl_decodes_it(std::string_view credential) {
    std::string out;
    out.reserve(credential.size());
    for (const char c : credential) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// Idle connections live in the connection caches of idle multi handles: a
// request borrows one, so that the connection it leaves there serves a later
// request, and requests in flight at once never share a cache (libcurl's
// shared connection cache is not for several threads). Name look-ups and TLS
// sessions are shared by every handle of the client.
struct HttpClient::Shared {
    const LibCurl* curl = nullptr;
    // Why no request can be made (libcurl could not be loaded, or refused
    // to share safely between threads), if none can.
    std::optional<std::string> unusable;
    std::mutex pool_mutex;
    std::vector<CurlMulti> idle;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    CurlShare share{nullptr, CurlShareDeleter{nullptr}};
    // Where libcurl runs on OpenSSL: the roots parsed by it, for every new
    // connection's store. Otherwise, and for an https proxy always, the
    // roots go to libcurl as text.
    std::unique_ptr<CurlRoots> curl_roots;
    CurlTextRoots text_roots;

    void set_up(const LibCurl& functions);

    util::Status route(CURL* handle, const std::string& url, Transfer& transfer);
    util::Status trust_origin(CURL* handle, Transfer& transfer);

    CurlMulti borrow() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CurlMulti multi = std::move(idle.back());
                idle.pop_back();
                return multi;
            }
        }
        return CurlMulti(curl->multi_init(), CurlMultiDeleter{curl});
    }

    void give_back(CurlMulti multi) {
        std::lock_guard lock(pool_mutex);
        idle.push_back(std::move(multi));
    }
};

void HttpClient::Shared::set_up(const LibCurl& functions) {
    curl = &functions;
    if (curl->openssl != nullptr) curl_roots = std::make_unique<CurlRoots>(*curl->openssl);
    share = CurlShare(curl->share_init(), CurlShareDeleter{curl});
    if (!share) return;
    // The locks act only once the user data is set, which comes last: a share
    // that got one of its functions but not the other must stay consistent
    // until its clean-up, which calls them too.
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        if (user != nullptr) static_cast<Shared*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) {
        if (user != nullptr) static_cast<Shared*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
    };
    // Requests run on many threads at once: a share without its locks would
    // be used unguarded, so a refused option fails every request instead.
    CURLSHcode result = curl->share_setopt(share.get(), CURLSHOPT_LOCKFUNC, +lock);
    if (result == CURLSHE_OK) result = curl->share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, +unlock);
    if (result == CURLSHE_OK) result = curl->share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    if (result == CURLSHE_OK) result = curl->share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (result == CURLSHE_OK) result = curl->share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (result != CURLSHE_OK)
        unusable = fmt::format("failed to set up the HTTP client: {}", curl->share_strerror(result));
}

// The proxy and the trusted roots of one request, as the control plane's
// channel takes them (net/): libcurl's own reading of the environment, its
// built-in store and its own no-proxy matching never decide.
util::Status HttpClient::Shared::route(CURL* handle, const std::string& url, Transfer& transfer) {
    const auto option_failed = [&](CURLcode code) { return util::fail(setup_failure(*curl, code)); };
    std::optional<net::Proxy> proxy;
    std::string scheme;
    // A URL that does not parse goes to libcurl as it is, directly, and
    // fails there with libcurl's reason.
    if (auto uri = controlplane::parse_uri(url)) {
        scheme = util::text::ascii_lower(uri->scheme);
        auto chosen = net::proxy_for(scheme, uri->host, net::Road::Uploads);
        if (!chosen) return util::fail(chosen.error());
        proxy = std::move(*chosen);
    }
    if (!proxy) {
        // An empty proxy: none, whatever the environment says.
        const CURLcode code = curl->easy_setopt(handle, CURLOPT_PROXY, "");
        if (code != CURLE_OK) return option_failed(code);
    } else {
        ORBO_DEBUG(k_target, "Uploading to {} through the proxy {} that {} names", url_without_query(url),
                   proxy->address(), proxy->variable);
        CURLcode code = curl->easy_setopt(handle, CURLOPT_PROXY, proxy->address().c_str());
        // The proxy was chosen for this host already.
        if (code == CURLE_OK) code = curl->easy_setopt(handle, CURLOPT_NOPROXY, "");
        if (code == CURLE_OK && proxy->user) {
            code = curl->easy_setopt(handle, CURLOPT_PROXYUSERNAME, as_curl_decodes_it(*proxy->user).c_str());
            if (code == CURLE_OK) {
                code = curl->easy_setopt(handle, CURLOPT_PROXYPASSWORD, as_curl_decodes_it(proxy->password).c_str());
            }
            if (code == CURLE_OK) {
                code = curl->easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            }
        }
        if (code != CURLE_OK) return option_failed(code);
        if (proxy->scheme == "https") {
            if (auto trusted = text_roots.trust(*curl, handle, CURLOPT_PROXY_CAINFO_BLOB, CURLOPT_PROXY_CAINFO,
                                                CURLOPT_PROXY_CAPATH);
                !trusted) {
                return trusted;
            }
        }
    }
    if (scheme == "https") return trust_origin(handle, transfer);
    return {};
}

// The store's roots through libcurl's SSL context callback, added to each new
// connection's store by libcurl's own OpenSSL; else as text.
util::Status HttpClient::Shared::trust_origin(CURL* handle, Transfer& transfer) {
    if (curl_roots) {
        CURLcode code = curl->easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, ssl_context_callback);
        if (code == CURLE_OK) {
            transfer.roots = curl_roots.get();
            code = curl->easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &transfer);
            // Nothing else: neither libcurl's built-in bundle nor its directory.
            if (code == CURLE_OK) code = curl->easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            if (code == CURLE_OK) code = curl->easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            if (code != CURLE_OK) return util::fail(setup_failure(*curl, code));
            // libcurl 7.87 and newer would give a later connection of the
            // same multi handle the store of its first one, made from other
            // roots maybe; older ones keep none, and do not know the option.
            if (const CURLcode cache = curl->easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
                cache != CURLE_OK && cache != CURLE_UNKNOWN_OPTION && cache != CURLE_NOT_BUILT_IN) {
                return util::fail(setup_failure(*curl, cache));
            }
            return {};
        }
        if (code != CURLE_UNKNOWN_OPTION && code != CURLE_NOT_BUILT_IN) return util::fail(setup_failure(*curl, code));
    }
    return text_roots.trust(*curl, handle, CURLOPT_CAINFO_BLOB, CURLOPT_CAINFO, CURLOPT_CAPATH);
}

HttpClient::HttpClient() : m_shared(std::make_unique<Shared>()) {
    auto loaded = load_libcurl();
    if (!loaded) {
        m_shared->unusable = loaded.error().message();
        return;
    }
    const controlplane::ForksHeldOff inside_openssl;
    m_shared->set_up(**loaded);
}

HttpClient::HttpClient(const LibCurl& curl) : m_shared(std::make_unique<Shared>()) {
    const controlplane::ForksHeldOff inside_openssl;
    m_shared->set_up(curl);
}

HttpClient::~HttpClient() {
    // Ending the idle connections frees their TLS objects.
    const controlplane::ForksHeldOff inside_openssl;
    // Easy handles are gone by now; the multi handles must go before the share.
    m_shared->idle.clear();
    m_shared.reset();
}

std::expected<PutReply, PutError> HttpClient::put(const PutRequest& request, UploadBody& body, ReplySink& error_body,
                                                  const util::CancelToken& cancel) const {
    // The query string, '?' included: a pre-signed URL's secret, kept out of
    // every error text.
    const std::string query = request.url.substr(url_without_query(request.url).size());
    const auto send_error = [&](std::string text) { return send_failure(std::move(text), query); };
    if (m_shared->unusable) return send_error(*m_shared->unusable);
    const LibCurl& curl = *m_shared->curl;
    // libcurl's OpenSSL makes and frees a connection's objects in most of
    // the calls below, under its locks of the whole process (rule 3 of
    // controlplane/fork_handling.hpp); only the waits let forks in. The
    // handles go before this does.
    const controlplane::ForksHeldOff inside_openssl;

    CurlEasy easy(curl.easy_init(), CurlEasyDeleter{&curl});
    CurlMulti multi = m_shared->borrow();
    CurlHeaders headers(curl);
    if (!easy || !multi) return send_error("failed to create an HTTP request handle");
    // An empty "Expect" stops libcurl from waiting for "100 Continue" first.
    bool headers_ok = headers.append("Expect:");
    for (const auto& [name, value] : request.headers) headers_ok = headers_ok && headers.append(name + ": " + value);
    if (!headers_ok) return send_error("failed to build the request headers");

    Transfer transfer{.body = &body,
                      .length = request.content_length,
                      .remaining = request.content_length,
                      .error_body = &error_body};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const RequestSetup setup{request, headers.get(), transfer, error_buffer, m_shared->share.get()};
    if (const CURLcode refused = set_request_options(curl, easy.get(), setup); refused != CURLE_OK) {
        return send_error(setup_failure(curl, refused));
    }
    if (auto routed = m_shared->route(easy.get(), request.url, transfer); !routed) {
        return send_failure(routed.error().message(), query, routed.error().causes());
    }

    auto ended = perform(curl, multi.get(), easy.get(), transfer, cancel);
    if (!ended) return send_error(std::move(ended.error()));
    m_shared->give_back(std::move(multi));
    if (!*ended) return std::unexpected(PutError{PutError::Kind::Cancelled, 0, util::Error(util::k_cancelled_message)});
    return reply_of(curl, **ended, transfer, error_buffer, query);
}

}  // namespace orbo::sdk::internal::uploads
