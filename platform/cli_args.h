#pragma once

#include <cstddef>
#include <string>

// What the recorder's and the simulator's command lines share around CLI11.
namespace kalvex::cli {

// CLI11 reads "--name=" as "--name" alone, so that the next argument would
// become the value, a switch's "--name={}" as the switch alone, and "--" as
// the end of the options, which these programs never had. An argument cannot
// hold a NUL, so one marks each of them, and is taken off again wherever an
// argument comes back.
constexpr char kMark = '\0';

inline std::string marked(const std::string& arg)
{
    const auto eq = arg.find('=');
    const bool bare = arg.starts_with("--") && eq != std::string::npos &&
                      (eq + 1 == arg.size() || arg.compare(eq + 1, std::string::npos, "{}") == 0);
    return arg == "--" || bare ? arg + kMark : arg;
}

inline std::string unmarked(std::string arg)
{
    if (!arg.empty() && arg.back() == kMark) arg.pop_back();
    return arg;
}

// One option in --help: its names, then its text from `column` on, each of
// the text's later lines indented to the column too.
inline std::string helpEntry(const std::string& names, const std::string& help, std::size_t column)
{
    std::string entry = "  " + names;
    entry += entry.size() < column ? std::string(column - entry.size(), ' ')
                                   : "\n" + std::string(column, ' ');
    for (const char c : help) {
        entry += c;
        if (c == '\n') entry += std::string(column, ' ');
    }
    return entry + "\n";
}

}  // namespace kalvex::cli
