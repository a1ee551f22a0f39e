#pragma once
// Where git keeps the ignore rules that live outside the work tree: the
// user's global excludes file and a repository's own exclude file.

#include <filesystem>
#include <optional>

namespace orbo::sdk::internal::packages {

// The global excludes file as git finds it: core.excludesFile from
// ~/.gitconfig, else from $XDG_CONFIG_HOME/git/config (~/.config/git/config),
// else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore). A leading "~/" is
// the home directory. None when no home directory is known.
std::optional<std::filesystem::path> global_excludes_file();

// The exclude file of the repository whose work tree is `work_tree`: inside its
// ".git" directory, or for a linked work tree (".git" is a file naming the git
// directory) inside the common git directory.
std::filesystem::path repository_exclude_file(const std::filesystem::path& work_tree);

}  // namespace orbo::sdk::internal::packages
