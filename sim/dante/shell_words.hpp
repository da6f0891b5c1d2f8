#pragma once

#include <map>
#include <string>
#include <vector>

// How the module's shell reads a command line: words split at unquoted blanks, quoting removed
// (backslash, single and double quotes), "$NAME"/"${NAME}" expanded from the environment, command
// substitution ("$(...)", backquotes) and unquoted command separators (; | &) acted upon. The simulated
// shell runs nothing it substitutes; it records it, so a test can see that a line changed meaning.
struct ShellLine {
    std::vector<std::string> words;      // the first command's words after expansion and quote removal
    std::vector<std::string> injections; // substituted commands and commands after a separator
};

ShellLine parse_shell_line(const std::string& line, const std::map<std::string, std::string>& environment);
