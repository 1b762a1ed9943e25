// The small text files through which the system reports the limits a process runs under
// (/proc, the cgroup file systems). Each reader takes where to read, so that tests can hand it
// a made-up file or tree. What cannot be read is unknown: nothing, never 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervalo::system_files {

// A small file's text, "" when it cannot be read.
std::string read_text(const char* path);
std::string read_text(const std::string& path);

// A decimal number, trailing spaces and line ends allowed; nothing otherwise.
std::optional<uint64_t> parse_u64(std::string_view s);

// A file's first line as a number; nothing where it cannot be read or is no number ("max").
std::optional<uint64_t> read_u64(const std::string& path);

// What follows `key` and its blanks on the line that starts with it in a "key value" text
// (/proc/meminfo, /proc/<pid>/status, memory.stat); nothing without such a line.
std::optional<std::string_view> keyed_text(std::string_view text, std::string_view key);

// The number `key` has in such a text, times `unit`, a trailing " kB" allowed (saturating).
std::optional<uint64_t> keyed_value(std::string_view text, std::string_view key, uint64_t unit);

// One level of a cgroup hierarchy: its directory, and whether it is of version 2.
struct CgroupLevel {
    std::string dir;
    bool v2;
};

// The groups listed in `proc_cgroup` (a /proc/<pid>/cgroup text) for version 2, or for the
// version 1 `controller`, and all their ancestors up to the root, in the cgroup file systems
// under `root` (v2 at root itself, v1 at root/<controller>): every level's limit applies.
std::vector<CgroupLevel> cgroup_levels(const char* proc_cgroup, const char* root,
                                       std::string_view controller);

}  // namespace tervalo::system_files
