/*
 * Drives the browser login end to end. A Browser double captures what the provider prints through
 * its console and reads the callback port from the printed address. From another thread it then
 * sends the dashboard's GET callback while provide_credentials blocks waiting for it. Each test
 * builds a provider over a FileCache in a ScratchDir, with a fixed clock from options_for, and
 * checks the returned credentials, the printed line, the callback's HTTP status, and the cache
 * file's bytes and modes. call_back is always started before provide_credentials, because the
 * latter blocks until a callback arrives or its wait limit passes.
 */
#include "auth/browser_login_provider.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>

#include "auth/factories.hpp"
#include "auth/local_provider.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::auth {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ScratchDir;

// The exact text printed before the address. Tests compare the whole printed line against it, so
// any change to the provider's wording must be matched here.
constexpr std::string_view k_prefix = "To complete your login, open this address in your browser: ";

// Stands in for the user: reads the printed address and, playing the
// dashboard page, calls the login back.
class Browser {
public:
    // Each chunk the provider writes is appended to m_printed under the lock, and waiters in
    // port() are woken. Returning true reports every write as having succeeded.
    util::Console console() {
        return util::Console(
            [this](std::string_view bytes) {
                std::lock_guard lock(m_mutex);
                m_printed.append(bytes);
                m_changed.notify_all();
                return true;
            },
            false);
    }

    std::string printed() {
        std::lock_guard lock(m_mutex);
        return m_printed;
    }

    // The port of the printed address, once it has been printed.
    std::uint16_t port() {
        std::unique_lock lock(m_mutex);
        // Waits up to five seconds for the newline that ends the printed line, so the address is
        // whole before its port is read. The outcome of the wait is not checked.
        m_changed.wait_for(lock, 5s, [&] { return m_printed.find('\n') != std::string::npos; });
        // The port follows the last '='. For "...?callback_port=54321\n" the substring is
        // "54321\n", and stoi stops at the newline, giving 54321.
        const auto equals = m_printed.rfind('=');
        return static_cast<std::uint16_t>(std::stoi(m_printed.substr(equals + 1)));
    }

    // Calls back with `query` once the address is printed; yields the status.
    std::future<int> call_back(std::string query) {
        // Runs on its own thread so the callback can be sent while the test thread is blocked
        // inside provide_credentials. Inside it, port() holds this thread until the address is
        // printed.
        return std::async(std::launch::async, [this, query] {
            httplib::Client client("127.0.0.1", port());
            // With encoding off, the query goes out as written, so escapes such as %2F reach the
            // provider's server to be decoded there.
            client.set_url_encode(false);
            auto result = client.Get("/?" + query);
            // 0 stands for no response at all, which no HTTP status uses.
            return result ? result->status : 0;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_printed;
};

// Only the permission bits are kept (mask 0777), so a file and a directory compare directly
// against 0600 or 0700.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Every login test takes its options from here: the captured console, a clock that always returns
// now, and the callback wait limit. A nullopt now plays a clock that cannot give the time. The
// limit is five seconds unless a test shortens it so a missing callback times out quickly.
BrowserLoginOptions options_for(Browser& browser, std::optional<std::uint64_t> now,
                                std::chrono::milliseconds wait = 5s) {
    BrowserLoginOptions options;
    options.console = browser.console();
    options.clock = [now] { return now; };
    options.wait_limit = wait;
    return options;
}

// exp is an absolute time and the stored lifetime is its distance from the clock: 1700003600 -
// 1'700'000'000 = 3600. The %2F in the token arrives decoded as '/'.
TEST(BrowserLogin, StoresAndYieldsTheCallbacksToken) {
    ScratchDir scratch;
    const auto cache_path = scratch.path() / ".orbo" / "auth_token.json";
    Browser browser;
    const BrowserLoginProvider provider(FileCache(cache_path), LoginDashboard{"https://app.example", {}},
                                        options_for(browser, 1'700'000'000));
    auto status = browser.call_back("token=tok%2F1&exp=1700003600");
    auto got = provider.provide_credentials({});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(status.get(), 200);
    EXPECT_EQ(*got, (Credentials{"tok/1", 3600, 1'700'000'000}));
    EXPECT_EQ(browser.printed(), std::string(k_prefix) + "https://app.example/cli-login?callback_port=" +
                                     std::to_string(browser.port()) + "\n");
    // The cache is written compact, members in this order, with the retrieved time taken from the
    // clock.
    EXPECT_EQ(*util::files::read_file(cache_path),
              R"({"access_token":"tok/1","expires_in_secs":3600,"retrieved_at_timestamp":1700000000})");
    // The file and the .orbo directory made for it are both private to the user.
    EXPECT_EQ(mode_of(cache_path), 0600u);
    EXPECT_EQ(mode_of(cache_path.parent_path()), 0700u);
}

// exp minus now is 400 - 1000 = -600, which as a uint64_t is 2^64 - 600, that is UINT64_MAX - 599.
// The provider stores that wrapped lifetime instead of refusing it.
TEST(BrowserLogin, AnExpiryInThePastWrapsAndReadsAsExpired) {
    ScratchDir scratch;
    const FileCache cache(scratch.path() / "auth_token.json");
    Browser browser;
    const BrowserLoginProvider provider(cache, LoginDashboard{"https://app.example/", {}}, options_for(browser, 1000));
    auto status = browser.call_back("token=old&exp=400");
    auto got = provider.provide_credentials({});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(status.get(), 200);
    EXPECT_EQ(got->expires_in_secs, std::optional<std::uint64_t>(UINT64_MAX - 599));
    EXPECT_EQ(got->retrieved_at_timestamp, 1000u);
    // A base URL with a trailing slash is used as it stands.
    EXPECT_NE(browser.printed().find("https://app.example//cli-login?callback_port="), std::string::npos);

    // get yields an expected holding an optional, hence the double check and double dereference:
    // the file is present and holds exactly what was returned.
    const auto stored = cache.get();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *got);
    // 1000 plus the wrapped lifetime wraps again to 400, the exp that was sent. The expectations
    // have the stored token pass when read at 400 and fail at 1000, the login's own time.
    for (std::uint64_t now : {400u, 1000u}) {
        auto reread = LocalCredentialsProvider(cache, [now] { return std::optional(now); }).provide_credentials({});
        EXPECT_EQ(reread.has_value(), now == 400u) << now;
    }
}

// Each failure comes back as a Provider-kind error whose display wraps the inner text, and none
// leaves a cache file behind. "token=t" lacks exp and is refused as giving no token; a nullopt
// clock fails the time calculation.
TEST(BrowserLogin, FailuresAsAuthErrors) {
    ScratchDir scratch;
    const auto cache_path = scratch.path() / "auth_token.json";
    struct Case {
        const char* name;
        const char* query;  // null: no callback
        std::optional<std::uint64_t> now;
        const char* text;
    };
    const Case cases[] = {
        {"no callback", nullptr, 1,
         "Credential provider encountered an error: error in callback server: timeout waiting "
         "for token: deadline has elapsed"},
        {"invalid callback", "token=t", 1,
         "Credential provider encountered an error: error in callback server: no token provided in request"},
        {"clock before 1970", "token=t&exp=5", std::nullopt,
         "Credential provider encountered an error: error calculating system time: second time provided was later "
         "than self"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser browser;
        // 300 ms lets the no-callback case time out quickly; the other cases each send a callback.
        const BrowserLoginProvider provider(FileCache(cache_path), LoginDashboard{"https://app.example", {}},
                                            options_for(browser, c.now, 300ms));
        std::future<int> status;
        if (c.query != nullptr) status = browser.call_back(c.query);
        auto got = provider.provide_credentials({});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), AuthError::Kind::Provider);
        EXPECT_EQ(got.error().display(), c.text);
        // Waits for the callback thread so its request has finished before the next case starts;
        // its status is not checked here.
        if (status.valid()) status.get();
        EXPECT_FALSE(std::filesystem::exists(cache_path));
    }
}

// get_creds gives the unwrapped error. debug() shows its nesting, and to_error() turns it into a
// message plus a chain of causes, each cause the text of the next inner error.
TEST(BrowserLogin, ErrorChains) {
    ScratchDir scratch;
    Browser browser;
    const BrowserLoginProvider provider(FileCache(scratch.path() / "t.json"), LoginDashboard{"https://app.example", {}},
                                        options_for(browser, 1, 100ms));
    auto got = provider.get_creds({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().debug(), "CallbackServer(CallbackServerTimeout(Elapsed(())))");
    const auto error = got.error().to_error();
    EXPECT_EQ(error.message(), "error in callback server: timeout waiting for token: deadline has elapsed");
    EXPECT_EQ(error.causes(),
              (std::vector<std::string>{"timeout waiting for token: deadline has elapsed", "deadline has elapsed"}));
}

// Only the console is set; the other options keep their defaults. The write fails with EPIPE, its
// OS text reaches the error, and the two-second bound shows the provider does not go on to wait
// for a callback.
TEST(BrowserLogin, AnUnwritableConsoleEndsTheLoginBeforeWaiting) {
    ScratchDir scratch;
    BrowserLoginOptions options;
    options.console = util::Console(
        [](std::string_view) {
            errno = EPIPE;
            return false;
        },
        false);
    const BrowserLoginProvider provider(FileCache(scratch.path() / "t.json"), LoginDashboard{"https://app.example", {}},
                                        options);
    const auto started = std::chrono::steady_clock::now();
    auto got = provider.provide_credentials({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "Credential provider encountered an error: failed to write to console: Broken pipe (os error 32)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The page hears of the login's end only once the token is stored: a home
// that is full, read-only or in the way fails the login, and the browser's
// callback is answered with an error rather than the success page.
TEST(BrowserLogin, ATokenThatCannotBeStoredFailsTheLoginAndItsCallback) {
    struct Case {
        const char* name;
        const char* in_the_way;  // a file or directory made where the cache goes
        bool directory;
        const char* cache;  // below the scratch directory
        const char* error;
    };
    const Case cases[] = {
        {"a directory where the file goes", "auth_token.json", true, "auth_token.json",
         "Credential provider encountered an error: Is a directory (os error 21)"},
        {"a file where its folder goes", ".orbo", false, ".orbo/auth_token.json",
         "Credential provider encountered an error: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // Something is put in the way before the provider runs: a directory at the file's own
        // path, or a plain file where the .orbo directory must be made.
        if (c.directory) {
            std::filesystem::create_directories(scratch.path() / c.in_the_way);
        } else {
            scratch.write(c.in_the_way, "");
        }
        Browser browser;
        const BrowserLoginProvider provider(FileCache(scratch.path() / c.cache),
                                            LoginDashboard{"https://app.example", {}}, options_for(browser, 1));
        auto status = browser.call_back("token=t&exp=5");
        auto got = provider.provide_credentials({});
        ASSERT_FALSE(got);
        // The callback is answered 500, and the provider's error carries the filesystem's own text
        // for the failed write.
        EXPECT_EQ(status.get(), 500);
        EXPECT_EQ(got.error().display(), c.error);
    }
}

TEST(BrowserLogin, CancellingEndsTheLogin) {
    ScratchDir scratch;
    Browser browser;
    const BrowserLoginProvider provider(FileCache(scratch.path() / "t.json"), LoginDashboard{"https://app.example", {}},
                                        options_for(browser, 1, 30s));
    util::CancelToken cancel;
    // The canceller waits for the printed address, so the cancel lands while the provider is
    // waiting on its callback. With a 30 s limit, only the cancel can end the call within the
    // test.
    std::thread canceller([&] {
        browser.port();
        cancel.cancel();
    });
    auto got = provider.provide_credentials(cancel);
    // The thread captures cancel and browser by reference, so it is joined before either goes out
    // of scope.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "Credential provider encountered an error: error in callback server: Operation cancelled");
}

TEST(BrowserLogin, InteractiveLoginIgnoresTheCache) {
    ScratchDir scratch;
    // HOME points at the scratch directory, so the cache the built provider uses is
    // scratch/.orbo/auth_token.json. A token with no expiry already sits there, yet the
    // interactive login still asks the browser and overwrites it.
    ScopedEnv home("HOME", scratch.path().c_str());
    scratch.write(".orbo/auth_token.json",
                  R"({"access_token":"cached","expires_in_secs":null,"retrieved_at_timestamp":1})");
    Browser browser;
    auto provider = build_interactive_login(LoginDashboard{"http://localhost:3000", {}}, options_for(browser, 100));
    ASSERT_TRUE(provider);
    auto status = browser.call_back("token=fresh&exp=200");
    auto got = (*provider)->provide_credentials({});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(status.get(), 200);
    EXPECT_EQ(got->access_token, "fresh");
    // exp 200 at clock 100 is stored as a lifetime of 100.
    EXPECT_EQ(*util::files::read_file(scratch.path() / ".orbo" / "auth_token.json"),
              R"({"access_token":"fresh","expires_in_secs":100,"retrieved_at_timestamp":100})");
}

TEST(BrowserLogin, DefaultChainLogsInWhenTheCacheIsExpired) {
    ScratchDir scratch;
    ScopedEnv home("HOME", scratch.path().c_str());
    // A lifetime of 0 makes the cached token expired, so the default chain goes on to the browser
    // login and returns the fresh token.
    scratch.write(".orbo/auth_token.json",
                  R"({"access_token":"stale","expires_in_secs":0,"retrieved_at_timestamp":1})");
    Browser browser;
    auto provider = build_default_interactive_local(LoginDashboard{"https://app.example", {}},
                                                    options_for(browser, 100));
    ASSERT_TRUE(provider);
    auto status = browser.call_back("token=fresh&exp=200");
    auto got = (*provider)->provide_credentials({});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(status.get(), 200);
    EXPECT_EQ(got->access_token, "fresh");
}

}  // namespace
}  // namespace orbo::auth
