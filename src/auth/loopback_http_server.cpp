#include "auth/loopback_http_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orbo::auth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An idle kept-alive connection ends after the time its responses announce.
constexpr milliseconds k_keep_alive_idle{k_http_keep_alive_seconds * 1000};
// A head whose sender falls silent this long is answered (or dropped) as it stands.
constexpr milliseconds k_silence_limit{1'000};
// A peer that does not take its response within this is dropped.
constexpr milliseconds k_write_time_limit{1'000};
// After refusing an oversized head, unread input is drained this long so that
// closing does not reset the connection before the refusal has been read.
constexpr milliseconds k_linger_limit{500};
// How often a request whose answer is not known yet is asked about again.
constexpr milliseconds k_retry_interval{10};
// How long accepting pauses when the process is out of descriptors.
constexpr milliseconds k_accept_pause{100};
// The most connections accepted in one turn of the serving loop. Well below
// the connection limit, so that a connection accepted at the limit is read
// at least once before later arrivals could make it the one to go.
constexpr std::size_t k_accepts_per_turn = k_http_connection_limit / 4;

struct Connection {
    enum class Phase {
        Reading,    // collecting a request head
        Waiting,    // a whole request whose answer is not known yet
        Writing,    // sending a response
        Lingering,  // refused: draining input until the peer closes
        Done,       // to be closed
    };

    explicit Connection(util::Fd fd, Clock::time_point now)
        : socket(std::move(fd)), phase_started(now), last_input(now) {}

    util::Fd socket;
    Phase phase = Phase::Reading;
    // Reading: since acceptance or the end of the last response; otherwise
    // since the phase began.
    Clock::time_point phase_started;
    Clock::time_point last_input;
    std::string input;  // at most one head's worth (k_http_head_limit)
    // Body bytes of the last request still to come; they are passed over.
    std::uint64_t body_left = 0;
    std::string output;
    std::size_t written = 0;
    int requests_left = k_http_requests_per_connection;
    bool close_after_output = false;
    bool linger_after_output = false;
    HttpRequest waiting;
    HttpConnectionHeader waiting_header = HttpConnectionHeader::KeepAlive;

    // Which connections make room at the connection limit, lowest first:
    // 0 for one without a whole request head (or that is ending anyway),
    // 1 for an idle kept-alive one; nullopt while a request is being answered.
    [[nodiscard]] std::optional<int> eviction_rank() const {
        switch (phase) {
            case Phase::Reading:
                if (!input.empty() || body_left > 0 || requests_left == k_http_requests_per_connection) return 0;
                return 1;
            case Phase::Lingering:
            case Phase::Done: return 0;
            case Phase::Waiting:
            case Phase::Writing: return std::nullopt;
        }
        return std::nullopt;
    }

    // What poll() is to watch for: nothing while the handler decides, since
    // a peer's hang-up would then be reported without end, nor once done.
    [[nodiscard]] short awaited_events() const {
        switch (phase) {
            case Phase::Reading:
            case Phase::Lingering: return POLLIN;
            case Phase::Writing: return POLLOUT;
            case Phase::Waiting:
            case Phase::Done: return 0;
        }
        return 0;
    }

    // When the phase's time limit runs out (for Waiting: when the handler is
    // asked again). The serving loop sleeps until the earliest of them.
    [[nodiscard]] Clock::time_point deadline(Clock::time_point now) const {
        switch (phase) {
            case Phase::Reading:
                if (input.empty()) return phase_started + k_keep_alive_idle;
                return std::min(phase_started + k_http_head_time_limit, last_input + k_silence_limit);
            case Phase::Waiting: return now + k_retry_interval;
            case Phase::Writing: return phase_started + k_write_time_limit;
            case Phase::Lingering: return phase_started + k_linger_limit;
            case Phase::Done: return now;
        }
        return now;
    }
};

}  // namespace

// Shared by the server object and its serving thread, which may outlive the
// object while it winds down.
struct LoopbackHttpServer::State {
    util::Fd listener;
    util::Fd wake;  // an eventfd that interrupts poll() when stopping
    Handler handler;
    Observer observer;
    std::uint16_t port = 0;
    std::atomic<bool> stop_requested{false};
    milliseconds wind_down{};  // written before stop_requested is set
    std::atomic<bool> port_closed{false};
    // Set once, after the stop, no connection has an answer to make or to
    // finish writing; or when the serving thread ends.
    std::mutex answers_mutex;
    std::condition_variable answers_changed;
    bool answers_out = false;

    void serve();

private:
    // What one turn of the serving loop waits on: the wake-up, the listener
    // while a new connection is taken, then the connections, until `timeout`.
    struct PollSet {
        std::vector<pollfd> fds;
        bool accepting = false;
        std::vector<Connection*> connections;  // of fds from first_connection() on
        int timeout = -1;                      // milliseconds, as poll() takes it

        [[nodiscard]] std::size_t first_connection() const { return accepting ? 2 : 1; }
    };

    void notify(HttpServerEvent event) const {
        if (observer) observer(event);
    }
    void begin_wind_down(Clock::time_point now);
    void drop_done_connections();
    void note_answers_out();
    void fill_poll_set(Clock::time_point now);
    [[nodiscard]] bool wait_for_events();
    void serve_ready(Connection& connection);
    void respond(Connection& connection, HttpResponse response, std::string_view method, HttpConnectionHeader header,
                 std::string_view prefix = {});
    void answer_waiting(Connection& connection);
    void take_input(Connection& connection);
    void read_from(Connection& connection);
    void write_to(Connection& connection);
    void drain(Connection& connection);
    void enforce_time_limits(Connection& connection, Clock::time_point now);
    [[nodiscard]] std::list<Connection>::iterator least_delivered();
    [[nodiscard]] bool has_room();
    void evict(std::list<Connection>::iterator connection);
    void accept_connections(Clock::time_point now);

    std::list<Connection> m_connections;
    std::uint64_t m_requests_read = 0;
    bool m_stopping = false;
    std::optional<Clock::time_point> m_stop_deadline;
    Clock::time_point m_accept_paused_until{};
    PollSet m_poll;  // kept between turns for its buffers
};

void LoopbackHttpServer::State::respond(Connection& connection, HttpResponse response, std::string_view method,
                                        HttpConnectionHeader header, std::string_view prefix) {
    // Once stopped, an answer is a connection's last, and says so.
    if (m_stopping) header = HttpConnectionHeader::Close;
    if (header == HttpConnectionHeader::Close) connection.close_after_output = true;
    connection.output = std::string(prefix) + serialize_http_response(std::move(response), method, header);
    connection.written = 0;
    connection.phase = Connection::Phase::Writing;
    connection.phase_started = Clock::now();
    write_to(connection);
}

void LoopbackHttpServer::State::answer_waiting(Connection& connection) {
    auto response = handler(connection.waiting);
    if (!response) return;
    const bool wants_continue = connection.waiting.header("Expect") == "100-continue";
    const HttpRequest request = std::move(connection.waiting);
    connection.waiting = {};
    respond(connection, std::move(*response), request.method, connection.waiting_header,
            wants_continue ? k_http_continue : std::string_view{});
}

// Acts on the request whose head starts the input; what follows it stays
// for the next request on the connection, taken up once this one is answered.
void LoopbackHttpServer::State::take_input(Connection& connection) {
    const auto skipped = static_cast<std::size_t>(
        std::min<std::uint64_t>(connection.body_left, connection.input.size()));
    connection.input.erase(0, skipped);
    connection.body_left -= skipped;
    if (connection.input.empty()) return;
    auto scan = scan_http_head(connection.input);
    const bool last_request = connection.requests_left == 1 || m_stopping;
    switch (scan.kind) {
        case HttpHeadScan::Kind::Incomplete: return;
        case HttpHeadScan::Kind::Request: {
            connection.input.erase(0, scan.length);
            --connection.requests_left;
            // A body whose end the head does not tell hides where the next
            // request begins: this answer is the connection's last, and what
            // the peer still sends is drained so that it reads the answer.
            const auto body = scan.body_length;
            if (body) {
                connection.body_left = *body;
            } else {
                connection.input.clear();
                connection.linger_after_output = true;
            }
            const auto asked = scan.request.header("Connection");
            const bool close = last_request || !body || asked == "close";
            connection.waiting_header = close ? HttpConnectionHeader::Close : HttpConnectionHeader::KeepAlive;
            connection.close_after_output = close || (scan.request.version == "HTTP/1.0" && asked != "Keep-Alive");
            scan.request.serial = ++m_requests_read;
            connection.waiting = std::move(scan.request);
            connection.phase = Connection::Phase::Waiting;
            answer_waiting(connection);
            if (connection.phase == Connection::Phase::Waiting) notify(HttpServerEvent::Deferred);
            return;
        }
        case HttpHeadScan::Kind::Malformed:
            // Where the next request would begin is anyone's guess: what
            // arrived with this one is dropped.
            connection.input.clear();
            --connection.requests_left;
            respond(connection, HttpResponse{scan.status, {}, {}}, {},
                    last_request ? HttpConnectionHeader::Close : HttpConnectionHeader::KeepAlive);
            return;
        case HttpHeadScan::Kind::Unframed:
        case HttpHeadScan::Kind::RequestLineTooLong:
        case HttpHeadScan::Kind::HeadTooLarge:
            // Where this request, or the next, ends is unknown: refuse it and
            // end the connection rather than buffer or parse any more of it.
            connection.input.clear();
            connection.input.shrink_to_fit();
            connection.linger_after_output = true;
            respond(connection, HttpResponse{scan.status, {}, {}}, {}, HttpConnectionHeader::Close);
            return;
    }
}

void LoopbackHttpServer::State::read_from(Connection& connection) {
    // Never more than one head's worth: a full buffer without a head end is
    // refused by the scan.
    const std::size_t held = connection.input.size();
    const std::size_t room = k_http_head_limit - std::min(held, k_http_head_limit);
    if (room == 0) return take_input(connection);
    connection.input.resize(held + room);
    const ssize_t got = ::recv(connection.socket.get(), connection.input.data() + held, room, 0);
    connection.input.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.phase = Connection::Phase::Done;
        return;
    }
    // Whole heads are acted on as soon as they arrive, so what is left when
    // the peer stops sending is an unfinished head, dropped without answer.
    if (got == 0) {
        connection.phase = Connection::Phase::Done;
        return;
    }
    connection.last_input = Clock::now();
    take_input(connection);
}

void LoopbackHttpServer::State::write_to(Connection& connection) {
    while (connection.written < connection.output.size()) {
        const ssize_t sent = ::send(connection.socket.get(), connection.output.data() + connection.written,
                                    connection.output.size() - connection.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) connection.phase = Connection::Phase::Done;
            return;
        }
        connection.written += static_cast<std::size_t>(sent);
    }
    connection.output.clear();
    connection.written = 0;
    if (connection.linger_after_output) {
        ::shutdown(connection.socket.get(), SHUT_WR);
        connection.phase = Connection::Phase::Lingering;
        connection.phase_started = Clock::now();
    } else if (connection.close_after_output || m_stopping) {
        connection.phase = Connection::Phase::Done;
    } else {
        connection.phase = Connection::Phase::Reading;
        connection.phase_started = connection.last_input = Clock::now();
        // The next request may have come with the last one.
        if (!connection.input.empty()) take_input(connection);
    }
}

void LoopbackHttpServer::State::drain(Connection& connection) {
    char scratch[16 * 1024];
    const ssize_t got = ::recv(connection.socket.get(), scratch, sizeof scratch, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connection.phase = Connection::Phase::Done;
    }
}

void LoopbackHttpServer::State::enforce_time_limits(Connection& connection, Clock::time_point now) {
    if (connection.phase == Connection::Phase::Waiting) return answer_waiting(connection);
    if (now < connection.deadline(now)) return;
    // A head that fell silent before the head time limit is answered (or
    // dropped) as it stands; every other deadline ends the connection.
    // However steadily it trickles, a head later than that limit is not a
    // browser's.
    const bool silent_head = connection.phase == Connection::Phase::Reading && !connection.input.empty() &&
                             now < connection.phase_started + k_http_head_time_limit;
    if (!silent_head) {
        connection.phase = Connection::Phase::Done;
        return;
    }
    const auto status = unfinished_http_head_status(connection.input);
    connection.input.clear();
    if (!status) {
        connection.phase = Connection::Phase::Done;
        return;
    }
    connection.close_after_output = true;
    respond(connection, HttpResponse{*status, {}, {}}, {},
            connection.requests_left == 1 ? HttpConnectionHeader::Close : HttpConnectionHeader::KeepAlive);
}

std::list<Connection>::iterator LoopbackHttpServer::State::least_delivered() {
    auto chosen = m_connections.end();
    std::optional<int> chosen_rank;
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        const auto rank = it->eviction_rank();
        if (!rank) continue;
        if (!chosen_rank || *rank < *chosen_rank ||
            (*rank == *chosen_rank && it->phase_started < chosen->phase_started)) {
            chosen = it;
            chosen_rank = rank;
        }
    }
    return chosen;
}

// Whether a new connection can be taken, if need be in the place of one that
// has delivered little.
bool LoopbackHttpServer::State::has_room() {
    return m_connections.size() < k_http_connection_limit || least_delivered() != m_connections.end();
}

void LoopbackHttpServer::State::evict(std::list<Connection>::iterator connection) {
    m_connections.erase(connection);
    notify(HttpServerEvent::Evicted);
}

// A flood of local connections that each deliver a head slowly, or never,
// would otherwise hold every place while the browser's connection waits in
// the listen queue behind thousands of them. Making room for each newcomer
// drains that queue at once, and a whole request is answered as soon as it
// is read.
void LoopbackHttpServer::State::accept_connections(Clock::time_point now) {
    drop_done_connections();
    for (std::size_t turn = 0; turn < k_accepts_per_turn; ++turn) {
        auto evicted = m_connections.end();
        if (m_connections.size() >= k_http_connection_limit) {
            evicted = least_delivered();
            if (evicted == m_connections.end()) return;
        }
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the listener stays readable, so
            // wait a little instead of spinning on it.
            if (errno != EAGAIN && errno != EWOULDBLOCK) m_accept_paused_until = now + k_accept_pause;
            return;
        }
        if (evicted != m_connections.end()) evict(evicted);
        m_connections.emplace_back(util::Fd(fd), now);
        notify(HttpServerEvent::Accepted);
    }
}

// Connections accepted so far stay: a request they deliver in the wind-down
// is answered, however the login ended.
void LoopbackHttpServer::State::begin_wind_down(Clock::time_point now) {
    m_stopping = true;
    listener.reset();
    m_stop_deadline = now + wind_down;
    port_closed.store(true, std::memory_order_release);
    port_closed.notify_all();
    notify(HttpServerEvent::Stopped);
}

// Tells a stop() that waits that the answers it waits for are out: none of
// the connections left is deciding on or writing an answer.
void LoopbackHttpServer::State::note_answers_out() {
    const bool answering = std::ranges::any_of(m_connections, [](const Connection& c) {
        return c.phase == Connection::Phase::Waiting || c.phase == Connection::Phase::Writing;
    });
    if (answering) return;
    {
        const std::lock_guard lock(answers_mutex);
        if (answers_out) return;
        answers_out = true;
    }
    answers_changed.notify_all();
}

void LoopbackHttpServer::State::drop_done_connections() {
    m_connections.remove_if([](const Connection& c) { return c.phase == Connection::Phase::Done; });
}

// The wake-up first; the listener while there is room and accepting is not
// paused; each connection for what its phase awaits. The wait ends at the
// earliest deadline: a connection's, the wind-down's, or the accept pause's.
void LoopbackHttpServer::State::fill_poll_set(Clock::time_point now) {
    PollSet& set = m_poll;
    set.fds.clear();
    set.connections.clear();
    set.fds.push_back({wake.get(), POLLIN, 0});
    const bool room = has_room();
    set.accepting = listener.valid() && room && now >= m_accept_paused_until;
    if (set.accepting) set.fds.push_back({listener.get(), POLLIN, 0});
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
    if (m_stop_deadline) consider(*m_stop_deadline);
    if (listener.valid() && room && !set.accepting) consider(m_accept_paused_until);
    for (auto& connection : m_connections) {
        consider(connection.deadline(now));
        const short events = connection.awaited_events();
        if (events == 0) continue;
        set.fds.push_back({connection.socket.get(), events, 0});
        set.connections.push_back(&connection);
    }
    set.timeout = -1;
    if (next) {
        const auto wait = std::chrono::ceil<milliseconds>(*next - now);
        set.timeout = static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, 60'000));
    }
}

// False when the wait failed and the turn is to be given up.
bool LoopbackHttpServer::State::wait_for_events() {
    if (::poll(m_poll.fds.data(), m_poll.fds.size(), m_poll.timeout) < 0 && errno != EINTR) {
        // poll() fails only on exhausted memory; retry after a pause rather than give up on the login.
        std::this_thread::sleep_for(k_retry_interval);
        return false;
    }
    if (m_poll.fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
    }
    return true;
}

// Reads from, writes to or drains one connection that poll() found ready.
void LoopbackHttpServer::State::serve_ready(Connection& connection) {
    switch (connection.phase) {
        case Connection::Phase::Reading: read_from(connection); break;
        case Connection::Phase::Writing: write_to(connection); break;
        case Connection::Phase::Lingering: drain(connection); break;
        case Connection::Phase::Waiting:
        case Connection::Phase::Done: break;
    }
}

void LoopbackHttpServer::State::serve() {
    while (true) {
        auto now = Clock::now();
        if (!m_stopping && stop_requested.load(std::memory_order_acquire)) begin_wind_down(now);
        for (auto& connection : m_connections) enforce_time_limits(connection, now);
        drop_done_connections();
        if (m_stopping) note_answers_out();
        if (m_stop_deadline && (m_connections.empty() || now >= *m_stop_deadline)) break;
        fill_poll_set(now);
        if (!wait_for_events()) continue;
        now = Clock::now();
        for (std::size_t i = 0; i < m_poll.connections.size(); ++i) {
            if (m_poll.fds[m_poll.first_connection() + i].revents != 0) serve_ready(*m_poll.connections[i]);
        }
        // After the connections' own events: making room may close one of them.
        if (m_poll.accepting && m_poll.fds[1].revents != 0) accept_connections(now);
    }
    m_connections.clear();
    listener.reset();
    note_answers_out();
    notify(HttpServerEvent::Finished);
}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> LoopbackHttpServer::start(Handler handler,
                                                                                          Observer observer) {
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->observer = std::move(observer);
    state->listener = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!state->listener.valid()) return std::unexpected(util::os_error_text(errno));
    const int reuse = 1;
    ::setsockopt(state->listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listener.get(), SOMAXCONN) != 0) {
        return std::unexpected(util::os_error_text(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(util::os_error_text(errno));
    }
    state->port = ntohs(address.sin_port);
    state->wake = util::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->wake.valid()) return std::unexpected(util::os_error_text(errno));
    std::thread thread([state] { state->serve(); });
    return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(state), std::move(thread)));
}

LoopbackHttpServer::LoopbackHttpServer(std::shared_ptr<State> state, std::thread thread)
    : m_state(std::move(state)), m_thread(std::move(thread)) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop(milliseconds(0));
    // The serving thread holds the state it needs and ends by itself once
    // its wind-down is over.
    m_thread.detach();
}

std::uint16_t LoopbackHttpServer::port() const { return m_state->port; }

void LoopbackHttpServer::stop(milliseconds wind_down) {
    if (m_stopped) return;
    m_stopped = true;
    const auto deadline = Clock::now() + wind_down;
    m_state->wind_down = wind_down;
    m_state->stop_requested.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(m_state->wake.get(), &one, sizeof one);
    m_state->port_closed.wait(false, std::memory_order_acquire);
    // The serving thread is detached: a process that exits right after this
    // would otherwise end it between the stop and the writing of an answer
    // that the stop itself decided (a login's verdict), and the peer would
    // see its connection closed without a byte.
    std::unique_lock lock(m_state->answers_mutex);
    m_state->answers_changed.wait_until(lock, deadline, [&] { return m_state->answers_out; });
}

}  // namespace orbo::auth
