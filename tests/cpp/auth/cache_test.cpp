/*
 * Tests the token cache in two layers. parse_credentials and serialize_credentials turn a
 * Credentials record into JSON text and back, and FileCache writes it at a path with private modes
 * and reads it back. get has three outcomes: an empty optional when no regular file is there, a
 * record, or a Provider-kind error wrapping the reader's text. Reader errors are compared whole,
 * against fixed strings or against testing::json_reader_text for the same text and quoted bytes.
 * Together these pin how errors shorten long values and leave token bytes out.
 */
#include "auth/cache.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "support/json_reader_text.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace orbo::auth {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// The same permission mask as in the login tests: only the low nine bits are compared.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// The cache's content, or a marker credentials record when reading failed.
std::optional<Credentials> read_back(const FileCache& cache) {
    auto got = cache.get();
    // An error becomes a record whose token holds the display text, so a single EXPECT_EQ tells
    // which of the three outcomes came back and with what message.
    if (!got) return Credentials{"<error: " + got.error().display() + ">", std::nullopt, 0};
    return *got;
}

// All of these parse: white space around and inside, any member order, extra members of any type,
// a null or absent expires_in_secs, and JSON escapes decoded to UTF-8 bytes, a surrogate pair
// included. So do the full u64 range and a three-element array taken in member order.
TEST(TokenCacheReader, AcceptsTheTolerantForms) {
    struct Case {
        const char* text;
        Credentials expected;
    };
    const Case cases[] = {
        {R"({"access_token":"t","expires_in_secs":5,"retrieved_at_timestamp":7})", {"t", 5, 7}},
        {" \t\r\n{ \"retrieved_at_timestamp\" : 7 ,\n \"access_token\" : \"t\" }\n", {"t", std::nullopt, 7}},
        {R"({"access_token":"t","expires_in_secs":null,"retrieved_at_timestamp":7})", {"t", std::nullopt, 7}},
        {R"({"x":{"y":[1,{"z":null}]},"access_token":"t","other":[],"retrieved_at_timestamp":0,"n":-1.5e3})",
         {"t", std::nullopt, 0}},
        {R"({"access_token":"a\"b\\c\u00e9\ud83d\ude00","retrieved_at_timestamp":1})",
         {"a\"b\\c\xc3\xa9\xf0\x9f\x98\x80", std::nullopt, 1}},
        {R"({"access_token":"","expires_in_secs":18446744073709551615,"retrieved_at_timestamp":18446744073709551615})",
         {"", UINT64_MAX, UINT64_MAX}},
        {R"(["t", null, 7])", {"t", std::nullopt, 7}},
        {R"(["t",5,7])", {"t", 5, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_credentials(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(TokenCacheReader, RejectsWithTheReadersText) {
    // What the cache itself checks, in its own words.
    const std::pair<const char*, const char*> own[] = {
        {R"({"access_token":"t","access_token":"u","retrieved_at_timestamp":7})", "duplicate field `access_token`"},
        {R"({"access_token":"t","expires_in_secs":null,"expires_in_secs":1,"retrieved_at_timestamp":7})",
         "duplicate field `expires_in_secs`"},
        {R"({"access_token":"t","expires_in_secs":-1,"retrieved_at_timestamp":7})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"access_token":"t","retrieved_at_timestamp":-0})", "invalid value: integer `0`, expected u64"},
        {R"({"access_token":"t","retrieved_at_timestamp":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"access_token":"t","retrieved_at_timestamp":1e3})", "invalid type: floating point `1e3`, expected u64"},
        {R"({"access_token":"t","retrieved_at_timestamp":18446744073709551616})",
         "invalid type: floating point `18446744073709551616`, expected u64"},
        {R"({"access_token":"t","retrieved_at_timestamp":"7"})", R"(invalid type: string "7", expected u64)"},
        {R"({"access_token":"t"})", "missing field `retrieved_at_timestamp`"},
        {R"({"retrieved_at_timestamp":7})", "missing field `access_token`"},
        {R"({"access_token":5,"retrieved_at_timestamp":7})", "invalid type: integer `5`, expected a string"},
        {R"({"access_token":["t"],"retrieved_at_timestamp":7})", "invalid type: sequence, expected a string"},
        {R"(["t", null])", "invalid length 2, expected struct Credentials with 3 elements"},
        {R"(["t", null, 7, 8])", "invalid length 4, expected struct Credentials with 3 elements"},
        {R"("token")", R"(invalid type: string "token", expected struct Credentials)"},
        {"null", "invalid type: null, expected struct Credentials"},
    };
    // Messages are compared word for word, so any change of wording breaks these. 0 itself is
    // accepted above, so -0 is refused for its minus sign alone. A whole number past u64 and any
    // number with a fraction or exponent are reported as floating point.
    for (const auto& [text, message] : own) {
        SCOPED_TRACE(text);
        auto parsed = parse_credentials(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), message);
    }

    // What the JSON reader finds wrong, in the reader's words, less the bytes
    // it quotes (second member).
    const std::pair<const char*, const char*> syntax[] = {
        {R"({"access_token":"t","retrieved_at_timestamp":7} x)", "7} x"},
        {R"({"access_token":"t","retrieved_at_timestamp":7}{})", ""},
        {"", ""},
    };
    // Trailing bytes, a second value and empty input are syntax errors from the reader itself.
    // None of them may mention where the reader last read.
    for (const auto& [text, quoted] : syntax) {
        SCOPED_TRACE(text);
        auto parsed = parse_credentials(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), testing::json_reader_text(text, quoted));
        EXPECT_EQ(parsed.error().find("last read"), std::string::npos) << parsed.error();
    }
}

// A cut-off or damaged file must not put the token into the error text,
// which reaches the console and logs. The reader's own text stays, less the
// bytes it quotes (second member).
TEST(TokenCacheReader, ParseErrorsDoNotQuoteTheToken) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"access_token":"s3cr3t-t0ken)", "\"s3cr3t-t0ken"},
        {"{\"access_token\":\"s3cr3t\nt0ken\",\"retrieved_at_timestamp\":7}", "\"s3cr3t<U+000A>"},
        {R"({"access_token":"s3cr3t\qt0ken","retrieved_at_timestamp":7})", R"("s3cr3t\q)"},
        {R"({"access_token":"t","retrieved_at_timestamp":7} s3cr3t)", "7} s"},
        {R"({"access_token":"t","retrieved_at_timestamp":7s3cr3t})", "7s"},
    };
    // Both checks hold at once: the secret appears nowhere in the error, and the rest of the
    // reader's message is kept word for word.
    for (const auto& [text, quoted] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_credentials(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error(), testing::json_reader_text(text, quoted));
    }
}

// A file holding a number of a million digits, or as long a text, must not
// put all of it into the error (50 MB on standard error): the error quotes
// its first 256 bytes and says that more followed.
TEST(TokenCacheReader, ErrorsQuoteLongValuesInPart) {
    // 900,000 bytes each, far past the 256 kept. The fraction case keeps "1." plus 254 digits,
    // which again makes the first 256 bytes of the number.
    const std::string digits(900'000, '7');
    const std::string letters(900'000, 'x');
    const std::string head256_digits = digits.substr(0, 256) + "...";
    const std::string head256_letters = letters.substr(0, 256) + "...";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The overflow message comes from the number reader, for a member the cache never uses; the
    // other two are the cache's own type errors.
    const Case cases[] = {
        {"a number too large for any type, in an extra member",
         R"({"access_token":"t","retrieved_at_timestamp":7,"extra":)" + digits + "}",
         "number overflow parsing '" + head256_digits + "'"},
        {"a long fraction where a whole number belongs",
         R"({"access_token":"t","retrieved_at_timestamp":1.)" + digits + "}",
         "invalid type: floating point `1." + digits.substr(0, 254) + "...`, expected u64"},
        {"a long text where a number belongs", R"({"access_token":"t","retrieved_at_timestamp":")" + letters + R"("})",
         "invalid type: string \"" + head256_letters + "\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_credentials(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Only white space may surround the value: a byte-order mark is a stray
// character, reported as the reader reports any other in its place.
TEST(TokenCacheReader, AByteOrderMarkIsAStrayCharacter) {
    // The value holds a secret, so the check below shows the stray-byte message never quotes it.
    const std::string value = "{\"access_token\":\"s3cr3t\",\"retrieved_at_timestamp\":7}";
    struct Case {
        std::string text;
        std::string stray;   // the same with another stray character in the mark's place
        std::string quoted;  // what the reader quotes of that one
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF" + value, "?" + value, "?"},
        {" \xEF\xBB\xBF" + value, " ?" + value, " ?"},
    };
    // The mark's three bytes are reported as a single '?' would be at the same place, the leading
    // space included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_credentials(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error(), testing::json_reader_text(c.stray, c.quoted));
    }
}

TEST(TokenCacheWriter, WritesCompactMembersInOrder) {
    const std::pair<Credentials, const char*> cases[] = {
        {{"tok", 3600, 1700000000},
         R"({"access_token":"tok","expires_in_secs":3600,"retrieved_at_timestamp":1700000000})"},
        {{"", std::nullopt, 0}, R"({"access_token":"","expires_in_secs":null,"retrieved_at_timestamp":0})"},
        {{"q\"\\\n\x01\xc3\xa9\x7f/", UINT64_MAX, 1},
         "{\"access_token\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\x7f/\",\"expires_in_secs\":18446744073709551615,"
         "\"retrieved_at_timestamp\":1}"},
    };
    for (const auto& [credentials, bytes] : cases) {
        SCOPED_TRACE(bytes);
        auto written = serialize_credentials(credentials);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, bytes);
        EXPECT_EQ(parse_credentials(*written), credentials);
    }
}

TEST(FileCache, PutWritesAPrivateFileInAPrivateDirectory) {
    ScratchDir scratch;
    const auto path = scratch.path() / "home" / ".orbo" / "auth_token.json";
    const FileCache cache(path);
    // put makes the missing home and .orbo directories itself.
    ASSERT_TRUE(cache.put({"tok", std::nullopt, 9}));
    EXPECT_EQ(*util::files::read_file(path),
              R"({"access_token":"tok","expires_in_secs":null,"retrieved_at_timestamp":9})");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);

    // A later login replaces the whole file, also one that was readable by others.
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(cache.put({"t2", 1, 2}));
    EXPECT_EQ(*util::files::read_file(path), R"({"access_token":"t2","expires_in_secs":1,"retrieved_at_timestamp":2})");
    EXPECT_EQ(mode_of(path), 0600u);
    // Only the token file remains in .orbo, so the replacing write leaves nothing else beside it.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()),
        1);
    EXPECT_EQ(read_back(cache), std::optional<Credentials>(Credentials{"t2", 1, 2}));
}

// A missing file and a directory both read as no cache. A duplicate member, a link to that broken
// file, non-UTF-8 bytes and a leading byte-order mark are errors.
TEST(FileCache, GetTellsAbsentFromBroken) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / "a-directory");
    scratch.write("broken.json", R"({"access_token":"t","access_token":"u","retrieved_at_timestamp":7})");
    scratch.write("latin1.json", "{\"access_token\":\"caf\xe9\",\"retrieved_at_timestamp\":7}");
    const std::string marked = "\xEF\xBB\xBF{\"access_token\":\"t\",\"retrieved_at_timestamp\":7}";
    scratch.write("marked.json", marked);
    // The link is followed, so it reports the broken file's error.
    std::filesystem::create_symlink(scratch.path() / "broken.json", scratch.path() / "link.json");

    EXPECT_EQ(read_back(FileCache(scratch.path() / "missing.json")), std::nullopt);
    EXPECT_EQ(read_back(FileCache(scratch.path() / "a-directory")), std::nullopt);

    const std::pair<const char*, std::string> broken[] = {
        {"broken.json", "Credential provider encountered an error: duplicate field `access_token`"},
        {"link.json", "Credential provider encountered an error: duplicate field `access_token`"},
        {"latin1.json", "Credential provider encountered an error: stream did not contain valid UTF-8"},
        {"marked.json", "Credential provider encountered an error: " + parse_credentials(marked).error()},
    };
    for (const auto& [name, text] : broken) {
        SCOPED_TRACE(name);
        auto got = FileCache(scratch.path() / name).get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), AuthError::Kind::Provider);
        EXPECT_EQ(got.error().display(), text);
    }
}

// What stands where the cache belongs and is no file is no cache: a FIFO
// is not waited on, a device not read. A file above 1 MiB is no cache this
// program wrote, and is refused before it is read whole.
TEST(FileCache, GetReadsNoFurtherThanAFileOfBoundedSize) {
    using NotAFile = ScratchDir::NotAFile;
    ScratchDir scratch;
    scratch.make("fifo.json", NotAFile::Fifo);
    scratch.make("zero.json", NotAFile::LinkToDevZero);
    // 50 MB of digits is far over the 1 MiB limit. The two-second bound per case shows that
    // nothing was waited on or read whole.
    scratch.write("large.json",
                  R"({"access_token":"t","retrieved_at_timestamp":7,"extra":)" + std::string(50'000'000, '7') + "}");
    const std::pair<const char*, std::optional<Credentials>> cases[] = {
        {"fifo.json", std::nullopt},
        {"zero.json", std::nullopt},
        {"large.json",
         Credentials{"<error: Credential provider encountered an error: file is larger than 1 MiB>", std::nullopt, 0}},
    };
    for (const auto& [name, outcome] : cases) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(read_back(FileCache(scratch.path() / name)), outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

// A second process swaps a FIFO and a token file at the cache's place while
// the cache is read: every read ends, with the token, nothing, or an error.
// (The look before the open took the FIFO for the file and the open then
// waited for ever.) The reads run in a child, which the test ends when they
// hang.
TEST(FileCache, AFileSwappedForAFifoIsNeverWaitedOn) {
    using NotAFile = ScratchDir::NotAFile;
    ScratchDir scratch;
    const auto cache_path = scratch.path() / "auth_token.json";
    const std::string token_file = R"({"access_token":"t","retrieved_at_timestamp":7})";
    scratch.write("auth_token.json", token_file);
    // The child does the reading while the parent, below, keeps swapping. A read that blocked on a
    // FIFO would keep the child alive past the parent's eight-second deadline.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        const FileCache cache(cache_path);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            auto got = cache.get();
            // Any read that yields a token must yield the one written; empty results and errors
            // are both allowed. ::_exit keeps the child from running the test's destructors and
            // exit handlers a second time.
            if (got && *got && (*got)->access_token != "t") ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Polls the child without blocking. Each round renames a fresh FIFO or a token file over the
    // cache path, alternately, so the path flips between the two while the child reads.
    for (int round = 0; ::waitpid(reader, &status, WNOHANG) == 0; ++round) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, &status, 0);
            FAIL() << "a read of the cache waited on the FIFO";
        }
        const std::string name = "swap" + std::to_string(round);
        if (round % 2 == 0) {
            scratch.make(name, NotAFile::Fifo);
        } else {
            scratch.write(name, token_file);
        }
        std::filesystem::rename(scratch.path() / name, cache_path);
    }
    // Exit status 0 means the child's reads over three seconds all ended, and every token read was
    // "t".
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileCache, PutOverADirectoryFails) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / "auth_token.json");
    auto stored = FileCache(scratch.path() / "auth_token.json").put({"t", 1, 2});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "Credential provider encountered an error: Is a directory (os error 21)");
}

// The path is $HOME/.orbo/auth_token.json, built from the variable as given.
TEST(FileCache, DefaultPathIsUnderHome) {
    ScopedEnv home("HOME", "/somewhere/home");
    EXPECT_EQ(*default_cache_path(), std::filesystem::path("/somewhere/home/.orbo/auth_token.json"));
}

}  // namespace
}  // namespace orbo::auth
