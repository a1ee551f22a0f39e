#pragma once
// What every command handler receives besides its parsed arguments: the
// consoles its results and its warnings go to and the token that Ctrl-C
// cancels.

#include <functional>

#include "util/cancel.hpp"
#include "util/console.hpp"

namespace orbo::cli {

struct CommandContext {
    util::Console out;        // standard output in the real command
    util::CancelToken cancel;  // cancelled by Ctrl-C while a command waits
    // Runs just before a handler ends the process itself (the set-up's
    // give-up), so that whatever the host still buffers (the Python streams)
    // goes out first. Empty: nothing to flush.
    std::function<void()> before_exit = {};
    // Warnings that are no log record (a file that changed while it was
    // archived), kept apart from the results as archivers keep them.
    util::Console err = util::Console::standard_error();
};

}  // namespace orbo::cli
