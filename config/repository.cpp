#include "config/repository.hpp"

#include "config/url_utils.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

constexpr int include_attempts = 5;
constexpr auto include_retry_pause = std::chrono::seconds(1);

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Applies `rewrite` to every string value at any depth (member names are left alone).
template <typename Rewrite>
void rewrite_strings(nlohmann::json& value, const Rewrite& rewrite)
{
    if (value.is_string()) {
        rewrite(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value)
            rewrite_strings(element, rewrite);
    }
}

} // namespace

void Repository::load(std::shared_ptr<CurlClient> client, const json& builtin, int depth)
{
    m_client = std::move(client);
    m_document = expand_includes(builtin, "", depth);
    m_depth = depth;
}

const Repository::json& Repository::devices()
{
    if (m_depth < 2) {
        m_document = expand_includes(m_document, "", 2);
        m_depth = 2;
    }
    static const json none;
    const auto found = m_document.find("devices");
    return found == m_document.end() ? none : *found;
}

void Repository::expand_device(const std::string& model)
{
    auto devices = m_document.find("devices");
    if (devices == m_document.end() || !devices->is_object())
        return;
    auto entry = devices->find(model);
    if (entry == devices->end())
        return;
    *entry = expand_includes(*entry, "", 999);
}

Repository::json Repository::expand_includes(const json& node, const std::string& base, int depth)
{
    if (depth == 0)
        return node;

    if (node.is_array()) {
        json result = json::array();
        for (const auto& element : node)
            result.push_back(expand_includes(element, base, depth - 1));
        return result;
    }
    if (!node.is_object())
        return node;

    json result = node;
    const auto includes = result.find("#include");
    if (includes != result.end() && includes->is_array()) {
        const json entries = *includes;
        for (const auto& entry : entries)
            merge_include(result, entry, base, depth);
        // Removed after merging, so an "#include" that a fetched document brought in unexpanded goes too.
        result.erase("#include");
    }
    for (auto& [key, value] : result.items())
        value = expand_includes(value, base, depth - 1);
    return result;
}

void Repository::merge_include(json& target, const json& entry, const std::string& base, int depth)
{
    // A non-text entry is a configuration error that ends loading; it is not retried.
    const std::string written = entry.get<std::string>();
    const std::string location = is_absolute_url(written) ? written : base + written;

    for (int attempt = 0; attempt < include_attempts; ++attempt) {
        try {
            std::ostringstream buffer;
            if (m_client->download(location, buffer) == 2)
                return;

            std::string text = buffer.str();
            const auto html_end = text.find("</html>");
            if (html_end != std::string::npos)
                text.erase(0, html_end + std::strlen("</html>"));

            json parsed = json::parse(text, nullptr, true, true);
            const std::string base_url = url_directory(location);
            rewrite_strings(parsed, [&](std::string& s) { replace_all(s, "$BASEURL", base_url); });

            const json expanded = expand_includes(parsed, url_directory(written), depth - 1);
            if (expanded.is_object()) {
                for (const auto& [key, value] : expanded.items())
                    target[key] = value;
            }
            return;
        } catch (const std::exception& error) {
            std::cout << error.what() << std::flush;
            std::this_thread::sleep_for(include_retry_pause);
        }
    }
}

nlohmann::json substitute_variables(const nlohmann::json& value, const std::map<std::string, std::string>& variables)
{
    nlohmann::json result = value;
    rewrite_strings(result, [&](std::string& text) {
        for (const auto& [name, replacement] : variables)
            replace_all(text, name, replacement);
    });
    return result;
}

void deep_merge(nlohmann::json& target, const nlohmann::json& source)
{
    for (const auto& [key, value] : source.items()) {
        const auto existing = target.find(key);
        if (existing != target.end() && existing->is_object() && value.is_object()) {
            deep_merge(*existing, value);
        } else if (existing != target.end() && existing->is_array() && value.is_array()) {
            for (const auto& element : value)
                existing->push_back(element);
        } else {
            target[key] = value;
        }
    }
}

void normalize_web_entry(nlohmann::json& record)
{
    if (!record.is_object())
        return;
    const auto web = record.find("web");
    if (web == record.end())
        return;
    if (web->is_object() && web->contains("fw"))
        return;
    *web = nlohmann::json{{"fw", *web}};
}
