/*
 * Reads small system text files whole with raw open and read calls, then parses them as single
 * decimal numbers, "key value" lines, or the /proc cgroup listing. read_u64 and keyed_value build
 * on read_text, keyed_text and parse_u64. cgroup_levels turns each matching listing line into
 * directories from the group up to its hierarchy root. A file that cannot be opened reads as empty
 * text, which gives no value and no levels.
 */
#include "core/system_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/memory.hpp"

namespace tervalo::system_files {

// Plain system calls: the budget is read before every large call, and a stream costs several
// times more.
std::string read_text(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried; any other error ends the loop the same way
        // end of file does, keeping the text read so far.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::string read_text(const std::string& path) { return read_text(path.c_str()); }

std::optional<uint64_t> parse_u64(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Leading blanks, a sign, trailing characters other than the trimmed ones, an empty text, and
    // values past uint64_t all give nothing.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> read_u64(const std::string& path) {
    const std::string text = read_text(path);
    if (text.empty()) return std::nullopt;
    return parse_u64(std::string_view(text).substr(0, text.find('\n')));
}

std::optional<std::string_view> keyed_text(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // The key must be followed by a space or tab, so the key "file" skips a "file_mapped 0"
        // line instead of matching it.
        if (!line.starts_with(key) || line.size() == key.size() ||
            (line[key.size()] != ' ' && line[key.size()] != '\t')) {
            continue;
        }
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        // The first matching line wins, and the returned view points into `text`, which must
        // outlive it.
        return line;
    }
    return std::nullopt;
}

std::optional<uint64_t> keyed_value(std::string_view text, std::string_view key, uint64_t unit) {
    std::optional<std::string_view> line = keyed_text(text, key);
    if (!line) return std::nullopt;
    // For example, "MemTotal:   16384 kB" under the key "MemTotal:" with unit 1024 gives 16777216.
    if (line->ends_with(" kB")) line->remove_suffix(3);
    if (const auto v = parse_u64(*line)) return memory::times(*v, unit);
    return std::nullopt;
}

std::vector<CgroupLevel> cgroup_levels(const char* proc_cgroup, const char* root,
                                       std::string_view controller) {
    std::vector<CgroupLevel> levels;
    const std::string listing = read_text(proc_cgroup);
    std::string_view lines = listing;
    const std::string wanted = "," + std::string(controller) + ",";
    while (!lines.empty()) {
        const auto eol = lines.find('\n');
        const std::string line(lines.substr(0, eol));
        lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 1);
        // "hierarchy:controllers:path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool v2 = controllers.empty();
        // Commas around both lists make "cpu" match "cpu,cpuacct" but not "cpuset"; an empty
        // controllers field marks the v2 line.
        if (!v2 && ("," + controllers + ",").find(wanted) == std::string::npos) continue;
        const std::string mount = std::string(root) + (v2 ? "" : "/" + std::string(controller));
        while (true) {
            levels.push_back({mount + (path == "/" ? "" : path), v2});
            if (path.empty() || path == "/") break;
            const auto slash = path.find_last_of('/');
            // For "4:memory:/a/b" under root R, this loop yields R/memory/a/b, R/memory/a and
            // R/memory, with the hierarchy root last.
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return levels;
}

}  // namespace tervalo::system_files
