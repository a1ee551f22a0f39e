// A small stand-in for a fuzzing engine's main, so that every target builds
// and runs with the project's own toolchain: replays the seed files given,
// then feeds the target mutations of them (bytes flipped, inserted, deleted,
// chunks copied, dictionary tokens spliced in). An input that takes longer
// than the time-out is saved to "slow-input" and the run fails; a crash is
// left to the sanitizers the target was built with.
//
// Targets use the libFuzzer entry point, so a clang build can link them with
// -fsanitize=fuzzer instead of this driver.
//
//   fuzz_<target> [--runs N] [--seed N] [--max-len N] [--timeout SECONDS]
//                 [--dict FILE] SEED_DIR...

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, for the time-out handler to save.
const std::string* g_current = nullptr;

void on_timeout(int) {
    static constexpr char k_message[] = "fuzz: an input took longer than the time-out; saved to slow-input\n";
    if (g_current != nullptr) {
        const int fd = ::open("slow-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] const auto written = ::write(fd, g_current->data(), g_current->size());
            ::close(fd);
        }
    }
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, k_message, sizeof k_message - 1);
    ::_exit(70);
}

void run_one(const std::string& input, unsigned timeout_seconds) {
    g_current = &input;
    itimerval timer{};
    timer.it_value.tv_sec = timeout_seconds;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    timer.it_value.tv_sec = 0;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    g_current = nullptr;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dictionary lines as libFuzzer writes them: an optional name, then a quoted
// token with \\, \" and \xNN escapes; "#" starts a comment.
std::vector<std::string> read_dictionary(const fs::path& path) {
    std::vector<std::string> tokens;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (line.starts_with('#') || open == std::string::npos || close <= open) continue;
        std::string token;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] != '\\' || i + 1 >= close) {
                token += line[i];
            } else if (line[i + 1] == 'x' && i + 3 < close) {
                token += static_cast<char>(std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16));
                i += 3;
            } else {
                token += line[++i];
            }
        }
        tokens.push_back(token);
    }
    return tokens;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len, std::vector<std::string> dictionary)
        : m_random(seed), m_max_len(max_len), m_dictionary(std::move(dictionary)) {}

    std::string mutate(std::string input, const std::vector<std::string>& corpus) {
        const int rounds = 1 + static_cast<int>(below(4));
        for (int round = 0; round < rounds; ++round) mutate_once(input, corpus);
        if (input.size() > m_max_len) input.resize(m_max_len);
        return input;
    }

    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
    }

private:
    void mutate_once(std::string& input, const std::vector<std::string>& corpus) {
        const std::size_t at = below(input.size() + 1);
        switch (below(7)) {
            case 0:
                if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1: input.insert(at, 1, static_cast<char>(below(256))); break;
            case 2:
                if (!input.empty()) input.erase(below(input.size()), 1 + below(8));
                break;
            case 3:
                if (!input.empty()) {
                    const std::size_t from = below(input.size());
                    input.insert(at, input.substr(from, 1 + below(32)));
                }
                break;
            case 4:
                if (!m_dictionary.empty()) input.insert(at, m_dictionary[below(m_dictionary.size())]);
                break;
            case 5:
                if (!corpus.empty()) {
                    const std::string& other = corpus[below(corpus.size())];
                    input = input.substr(0, at) + other.substr(below(other.size() + 1));
                }
                break;
            default: {
                // Repeat one chunk many times: deep nesting, long names.
                if (input.empty()) break;
                const std::size_t from = below(input.size());
                const std::string chunk = input.substr(from, 1 + below(4));
                std::string repeated;
                for (std::size_t n = 1 + below(64); n > 0; --n) repeated += chunk;
                input.insert(at, repeated);
            }
        }
    }

    std::mt19937_64 m_random;
    std::size_t m_max_len;
    std::vector<std::string> m_dictionary;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 10000;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    unsigned timeout = 10;
    std::vector<std::string> dictionary;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fuzz: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--runs") {
            runs = std::stoull(value());
        } else if (arg == "--seed") {
            seed = std::stoull(value());
        } else if (arg == "--max-len") {
            max_len = std::stoull(value());
        } else if (arg == "--timeout") {
            timeout = static_cast<unsigned>(std::stoul(value()));
        } else if (arg == "--dict") {
            dictionary = read_dictionary(value());
        } else {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(arg, error)) {
                if (entry.is_regular_file()) corpus.push_back(read_all(entry.path()));
            }
            if (error) {
                std::fprintf(stderr, "fuzz: cannot read %s: %s\n", arg.c_str(), error.message().c_str());
                return 2;
            }
        }
    }
    ::signal(SIGALRM, on_timeout);

    const auto started = std::chrono::steady_clock::now();
    for (const auto& input : corpus) run_one(input, timeout);
    Mutator mutator(seed, max_len, dictionary);
    std::string empty;
    for (std::uint64_t n = 0; n < runs; ++n) {
        const std::string& base = corpus.empty() ? empty : corpus[mutator.below(corpus.size())];
        run_one(mutator.mutate(base, corpus), timeout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("fuzz: %zu seeds and %llu mutated inputs in %.1f s, no failure\n", corpus.size(),
                static_cast<unsigned long long>(runs), seconds);
    return 0;
}
