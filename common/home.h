#pragma once

#include <filesystem>

namespace velunor {

// The user's home folder: $HOME, else the password database's entry, else ".".
std::filesystem::path home_dir();

} // namespace velunor
