#pragma once
// `orbo examples FOLDER`: writes the starter project that ships inside the
// module into a folder and tells the user how to run it remotely.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/console.hpp"
#include "util/error.hpp"

namespace orbo::cli::examples {

struct EmbeddedDir;

struct EmbeddedFile {
    std::string path;  // relative to the tree's root
    std::string_view contents;
};

// A directory of the embedded tree: its path relative to the root (empty for
// the root) and its entries in stored order.
struct EmbeddedDir {
    std::string path;
    std::vector<std::variant<EmbeddedFile, EmbeddedDir>> entries;
};

// The starter project: README.md, then helloworld/ with helloworld.py and
// pyproject.toml.
const EmbeddedDir& examples_dir();

// Writes the entries of `dir` into `target`: files by their last path
// component (created or replaced whole), directories created as needed and
// filled the same way. Stops at the first error, whose message is the
// operating system's text; what was written before it stays.
util::Status copy_dir_contents(const EmbeddedDir& dir, const std::filesystem::path& target);

// Creates `folder` (as typed) with its missing parents when it does not exist,
// copies the starter project into it and prints where it is and how to run it.
util::Status main(std::string_view folder, const util::Console& console);
// The same on the process's standard output.
util::Status main(std::string_view folder);

}  // namespace orbo::cli::examples
