#pragma once
// A scratch directory for one test, removed when the test ends.

#include <filesystem>
#include <string>
#include <string_view>

namespace orbo::testing {

class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Writes `contents` to `relative` (creating parent directories) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view contents) const;
    // Makes at `relative` (creating parent directories) what may stand where
    // a file belongs and must be neither waited on nor read without end: a
    // FIFO without a writer, or a link to /dev/zero. Returns its path.
    enum class NotAFile { Fifo, LinkToDevZero };
    std::filesystem::path make(std::string_view relative, NotAFile kind) const;

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for a scope and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);  // value null: unset
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had_value;
    std::string m_old;
};

}  // namespace orbo::testing
