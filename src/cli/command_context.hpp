#pragma once
// What every command handler receives besides its parsed arguments: the
// console its results go to and the token that Ctrl-C cancels.

#include "util/cancel.hpp"
#include "util/console.hpp"

namespace orbo::cli {

struct CommandContext {
    util::Console out;        // standard output in the real command
    util::CancelToken cancel;  // cancelled by Ctrl-C while a command waits
};

}  // namespace orbo::cli
