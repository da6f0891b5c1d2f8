/*
 * Reads a shell command line in one pass from left to right and returns its words together with
 * the commands the line would start besides the first. A single position in the line is shared by
 * the main loop, the double-quote reader and the expansion step, and each of them moves it past
 * the characters it has handled. Commands found on the way go into the same result object, which
 * the helpers receive by reference, and are not parsed further.
 */
#include "sim/dante/shell_words.hpp"

#include <cctype>

namespace {

bool is_name_char(char c)
{
    // The cast matters: isalnum has undefined behaviour for negative values, which bytes above
    // 0x7f are where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

class LineReader {
public:
    LineReader(const std::string& line, const std::map<std::string, std::string>& environment)
        : m_line(line), m_environment(environment)
    {
    }

    ShellLine read()
    {
        ShellLine result;
        std::string word;
        // Kept apart from word.empty() so that a quoted empty argument still counts as a word.
        bool in_word = false;
        while (m_at < m_line.size()) {
            const char c = m_line[m_at];
            if (c == ' ' || c == '\t') {
                ++m_at;
                if (in_word)
                    result.words.push_back(word);
                word.clear();
                in_word = false;
            } else if (c == ';' || c == '|' || c == '&') {
                // The rest is another command the shell would run as well.
                const std::string rest = m_line.substr(m_at + 1);
                // For "cat a;uname" this records "uname" and ends the loop, while "cat" and the
                // pending "a" remain the words.
                result.injections.push_back(rest);
                m_at = m_line.size();
            } else if (c == '\\') {
                in_word = true;
                if (m_at + 1 < m_line.size())
                    word += m_line[m_at + 1];
                // A backslash at the very end moves the position one past the size; the loop
                // condition still ends the loop.
                m_at += 2;
            } else if (c == '\'') {
                in_word = true;
                const std::size_t end = m_line.find('\'', m_at + 1);
                // An unclosed quote takes the rest of the line. Otherwise 'ab' at position 0 finds
                // its end at 3 and copies 3 - 0 - 1 = 2 characters.
                word += m_line.substr(m_at + 1, end == std::string::npos ? std::string::npos : end - m_at - 1);
                m_at = end == std::string::npos ? m_line.size() : end + 1;
            } else if (c == '"') {
                in_word = true;
                ++m_at;
                read_double_quoted(word, result);
            } else if (c == '$' || c == '`') {
                in_word = true;
                word += expansion(result);
            } else {
                in_word = true;
                word += c;
                ++m_at;
            }
        }
        if (in_word)
            result.words.push_back(word);
        return result;
    }

private:
    void read_double_quoted(std::string& word, ShellLine& result)
    {
        while (m_at < m_line.size()) {
            const char c = m_line[m_at];
            if (c == '"') {
                ++m_at;
                return;
            }
            if (c == '\\' && m_at + 1 < m_line.size()) {
                const char next = m_line[m_at + 1];
                // Inside double quotes a backslash escapes these four characters only; before
                // another one it stays in the word, and the next round handles that character.
                if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    word += next;
                    m_at += 2;
                    continue;
                }
                word += c;
                ++m_at;
            } else if (c == '$' || c == '`') {
                word += expansion(result);
            } else {
                word += c;
                ++m_at;
            }
        }
    }

    // At a '$' or a backquote: the text it expands to; command substitutions are recorded, not run.
    std::string expansion(ShellLine& result)
    {
        const char c = m_line[m_at];
        if (c == '`') {
            const std::size_t end = m_line.find('`', m_at + 1);
            result.injections.push_back(m_line.substr(m_at + 1, end == std::string::npos ? std::string::npos : end - m_at - 1));
            m_at = end == std::string::npos ? m_line.size() : end + 1;
            return "";
        }
        ++m_at;
        if (m_at < m_line.size() && m_line[m_at] == '(') {
            const std::size_t end = m_line.find(')', m_at + 1);
            // With "$(id)" the position is 1 here and the bracket closes at 4, so 2 characters are
            // recorded.
            result.injections.push_back(m_line.substr(m_at + 1, end == std::string::npos ? std::string::npos : end - m_at - 1));
            m_at = end == std::string::npos ? m_line.size() : end + 1;
            return "";
        }
        std::string name;
        if (m_at < m_line.size() && m_line[m_at] == '{') {
            const std::size_t end = m_line.find('}', m_at + 1);
            name = m_line.substr(m_at + 1, end == std::string::npos ? std::string::npos : end - m_at - 1);
            m_at = end == std::string::npos ? m_line.size() : end + 1;
        } else {
            while (m_at < m_line.size() && is_name_char(m_line[m_at]))
                name += m_line[m_at++];
            // A '$' with no name after it stands for itself; the position is already past it.
            if (name.empty())
                return "$";
        }
        const auto found = m_environment.find(name);
        return found == m_environment.end() ? std::string() : found->second;
    }

    const std::string& m_line;
    const std::map<std::string, std::string>& m_environment;
    std::size_t m_at = 0;
};

} // namespace

ShellLine parse_shell_line(const std::string& line, const std::map<std::string, std::string>& environment)
{
    return LineReader(line, environment).read();
}
