#pragma once
// A program that keeps re-saving a file while a test reads it, so that the
// file is always a prefix of one master text: truncated (to nothing, to half,
// or a quarter MiB at a time down to nothing), then written back a MiB at a
// time, over and over until it goes. Any reading of the file from its start
// to where it ended is then a prefix of the master text too.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "util/fd.hpp"

namespace orbo::testing {

class PrefixWriter {
public:
    enum class Cut { ToNothing, ToHalf, InSteps };

    // Writes the whole of `master` (which must outlive the writer) to `path`
    // before it returns, then starts re-saving it.
    PrefixWriter(const std::filesystem::path& path, const std::string& master, Cut cut)
        : m_master(master), m_cut(cut), m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        write_back(0);
        m_thread = std::thread([this] {
            while (!m_stop.load()) cycle();
        });
    }
    PrefixWriter(const PrefixWriter&) = delete;
    PrefixWriter& operator=(const PrefixWriter&) = delete;
    ~PrefixWriter() {
        m_stop = true;
        m_thread.join();
    }

private:
    static constexpr std::size_t k_step = 1 << 20;
    static constexpr std::size_t k_small_step = 256 * 1024;

    void cycle() {
        std::size_t kept = 0;
        if (m_cut == Cut::ToHalf) kept = m_master.size() / 2;
        if (m_cut == Cut::InSteps) {
            for (std::size_t size = m_master.size(); size > k_small_step && !m_stop.load(); size -= k_small_step) {
                (void)::ftruncate(m_fd.get(), static_cast<off_t>(size - k_small_step));
            }
        }
        (void)::ftruncate(m_fd.get(), static_cast<off_t>(kept));
        write_back(kept);
    }

    void write_back(std::size_t from) {
        for (std::size_t at = from; at < m_master.size() && !m_stop.load(); at += k_step) {
            const std::size_t length = std::min(k_step, m_master.size() - at);
            (void)::pwrite(m_fd.get(), m_master.data() + at, length, static_cast<off_t>(at));
        }
    }

    const std::string& m_master;
    Cut m_cut;
    util::Fd m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace orbo::testing
