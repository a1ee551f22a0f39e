#pragma once
// Reading archives back the way their consumers do: with Python's zipfile and
// with `unzip`, so a test checks what others accept rather than what our own
// writer believes it wrote. Also the file contents those tests pack.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orbo::testing {

struct CommandResult {
    int status;
    std::string out;
};

// Runs `command` through the shell and collects its standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

// One archive entry as Python's zipfile reads it back.
struct ReadEntry {
    std::string name;
    std::string mode;
    int method = 0;
    std::string time;  // "YYYY-MM-DD HH:MM:SS"
    bool utf8_flag = false;
    std::string sha256;
    std::uint64_t size = 0;
};

// Reads every entry, in archive order, with Python's zipfile; with `hash`,
// each entry's data is read in full, which checks its CRC on the way.
inline std::vector<ReadEntry> read_with_python(const std::filesystem::path& zip, bool hash = true) {
    const std::string script =
        "import sys, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    digest = hashlib.sha256(z.read(i)).hexdigest() if sys.argv[2] == \"1\" else \"-\"\n"
        "    print(i.filename.encode(\"utf-8\").hex(), oct(i.external_attr >> 16), i.compress_type,\n"
        "          \"%04d-%02d-%02d_%02d:%02d:%02d\" % i.date_time, 1 if i.flag_bits & 0x800 else 0, digest,\n"
        "          i.file_size)\n";
    const auto result = run_command("python3 -c '" + script + "' '" + zip.string() + "' " + (hash ? "1" : "0"));
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<ReadEntry> entries;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string hex_name;
        ReadEntry entry;
        int flag = 0;
        fields >> hex_name >> entry.mode >> entry.method >> entry.time >> flag >> entry.sha256 >> entry.size;
        for (std::size_t i = 0; i + 1 < hex_name.size(); i += 2) {
            entry.name += static_cast<char>(std::stoi(hex_name.substr(i, 2), nullptr, 16));
        }
        entry.utf8_flag = flag != 0;
        std::replace(entry.time.begin(), entry.time.end(), '_', ' ');
        entries.push_back(entry);
    }
    return entries;
}

// Whether `unzip -t` finds the archive and every entry's data sound.
inline bool unzip_accepts(const std::filesystem::path& zip) {
    return run_command("unzip -tqq '" + zip.string() + "' 2>&1").status == 0;
}

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Text that compresses the way source code does: repetitive but not uniform.
inline std::string text_of(std::size_t size, unsigned seed) {
    std::string out;
    unsigned state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out += fmt::format("line {} value {} ", state % 1000, (state >> 8) % 97);
        if ((state >> 16) % 5 == 0) out += '\n';
    }
    out.resize(size);
    return out;
}

// Bytes that do not compress, which makes their blocks the slowest to deflate
// and their compressed form as large as the input.
inline std::string noise_of(std::size_t size, std::uint64_t seed) {
    std::string noise(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15u ^ seed;
    for (char& c : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    return noise;
}

}  // namespace orbo::testing
