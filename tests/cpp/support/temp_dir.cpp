/*
 * Makes a uniquely named scratch directory under the system temp directory and removes it, with
 * everything inside, when the object goes. It writes files and special non-file entries beneath
 * it, creating parent directories first, and swaps an environment variable for a scope, then
 * restores or unsets it.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace orbo::testing {

ScratchDir::ScratchDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the string's own buffer is the template;
    // m_path is set only after creation succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "orbo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path ScratchDir::write(std::string_view relative, std::string_view contents) const {
    const auto target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    // Binary mode writes the bytes exactly as given, with no newline translation.
    std::ofstream out(target, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return target;
}

std::filesystem::path ScratchDir::make(std::string_view relative, NotAFile kind) const {
    const auto target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    switch (kind) {
        case NotAFile::Fifo:
            // An existing entry at `target` makes mkfifo fail, and errno is carried in the thrown
            // system_error.
            if (::mkfifo(target.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
            break;
        case NotAFile::LinkToDevZero: std::filesystem::create_symlink("/dev/zero", target); break;
    }
    return target;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv(name);
    m_had_value = old != nullptr;
    if (old) m_old = old;
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_had_value) {
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

}  // namespace orbo::testing
