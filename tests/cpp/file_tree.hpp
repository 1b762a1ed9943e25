// A made-up tree of files for the tests of the system's readers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tervalo {

// A made-up tree of files under a fresh directory, removed at the end.
class FileTree {
public:
    FileTree() {
        root_ = std::filesystem::temp_directory_path() /
                ("tervalo-files-" + std::to_string(getpid()) + "-" + std::to_string(count_++));
        std::filesystem::create_directories(root_);
    }
    ~FileTree() { std::filesystem::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string path(const std::string& relative = "") const { return (root_ / relative).string(); }

private:
    static inline int count_ = 0;
    std::filesystem::path root_;
};

}  // namespace tervalo
