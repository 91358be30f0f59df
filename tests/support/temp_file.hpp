#pragma once
// Files for settings that name a file (MAIL_PASSWORD_FILE, MAIL_OAUTH_SECRET_FILE,
// ...). ctest runs every test case in a process of its own and many at once,
// so a fixed name under the temporary folder is written and read by several
// processes together; these names are unique to the process and the call.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace keldmarch_test {

// A path under the temporary folder that no other process or call gets.
inline std::filesystem::path unique_temp_path(std::string_view stem) {
    static std::atomic<unsigned> counter{0};
    return std::filesystem::temp_directory_path() /
           (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Writes `text` to a fresh unique path (bytes as given) and returns the path.
inline std::string write_temp_file(std::string_view stem, std::string_view text) {
    const auto path = unique_temp_path(stem);
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace keldmarch_test
