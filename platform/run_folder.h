#pragma once
// Folders that a program is written to and started from: whether their file system lets
// programs run, how long a name in them may be, and a new private folder under one.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quenda {

// True when folder's file system is mounted noexec; false when it cannot be told.
bool mounted_noexec(const std::filesystem::path& folder);

// The longest name one entry of folder may have: NAME_MAX, or less where its file system
// takes fewer bytes (an encrypted home folder 143).
std::size_t longest_name_in(const std::filesystem::path& folder);

// Makes a new folder, readable and writable by its owner only, from path_template, whose last
// six characters ("XXXXXX") are replaced to make its name unique. The error is the system's text.
std::expected<std::filesystem::path, std::string> make_unique_folder(std::string path_template);

}  // namespace quenda
