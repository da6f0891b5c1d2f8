/*
 * Builds one JSON document from a built-in one and the documents its "#include" arrays name, and
 * holds helpers that edit such JSON. load comes first, as it supplies the client that fetches use;
 * devices and expand_device later deepen the same m_document in place. The recursion runs from
 * expand_includes through merge_include and merge_fetched back to expand_includes, with
 * m_expanding recording the documents still open. A fetch that keeps failing is logged and
 * dropped, and the rest of the document is kept.
 */
#include "config/repository.hpp"

#include "config/log.hpp"
#include "config/url_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

constexpr int include_attempts = 5;

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty())
        return;
    // The search resumes behind the inserted text, so replacing "a" by "aa" turns "aba" into
    // "aabaa" and stops.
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

std::string member_names(const nlohmann::json& object)
{
    std::string names;
    for (const auto& [key, value] : object.items())
        names += (names.empty() ? "" : ", ") + key;
    return names;
}

// Keeps a location on the expansion path while its document is expanded, also when that throws.
class ExpansionPathEntry {
public:
    ExpansionPathEntry(std::vector<std::string>& path, const std::string& location) : m_path(path)
    {
        m_path.push_back(location);
    }
    // Entries go in reverse order of creation, so the last element is this object's own. One left
    // behind would make merge_include take a later include of the location for a cycle.
    ~ExpansionPathEntry() { m_path.pop_back(); }
    ExpansionPathEntry(const ExpansionPathEntry&) = delete;
    ExpansionPathEntry& operator=(const ExpansionPathEntry&) = delete;

private:
    std::vector<std::string>& m_path;
};

} // namespace

void Repository::load(std::shared_ptr<CurlClient> client, const json& builtin, int depth)
{
    m_client = std::move(client);
    VELMOR_LOG_INFO("loading the configuration, includes {} levels deep", depth);
    // If the expansion throws, m_document and m_depth both keep their former values and still
    // match.
    m_document = expand_includes(builtin, "", depth);
    m_depth = depth;
    const auto devices = m_document.find("devices");
    VELMOR_LOG_INFO("configuration loaded: members {}; device models: {}", member_names(m_document),
                    devices != m_document.end() && devices->is_object() ? member_names(*devices) : "none");
}

const Repository::json& Repository::devices()
{
    // Depth 2 covers the root and the "devices" object but stops at each device entry, whose own
    // "#include" stays for expand_device. The expansion continues from the stored document, and
    // raising m_depth keeps it from running again.
    if (m_depth < 2) {
        m_document = expand_includes(m_document, "", 2);
        m_depth = 2;
    }
    // Gives the reference something to point to when there is no "devices" member; callers test
    // is_object before looking inside.
    static const json none;
    const auto found = m_document.find("devices");
    return found == m_document.end() ? none : *found;
}

void Repository::expand_device(const std::string& model)
{
    auto devices = m_document.find("devices");
    if (devices == m_document.end() || !devices->is_object())
        return;
    // find leaves an unknown model out of the document, where operator[] would insert a null entry
    // for it.
    auto entry = devices->find(model);
    if (entry == devices->end())
        return;
    if (entry->is_object() && entry->contains("#include"))
        VELMOR_LOG_INFO("expanding the includes of the device entry {}", model);
    *entry = expand_includes(*entry, "", 999);
}

Repository::json Repository::expand_includes(const json& node, const std::string& base, int depth)
{
    // Each nested value, array level and fetched document uses up one level. At depth 1 an object
    // still has its own includes merged, but its members and the fetched content stay unexpanded.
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
        // Copied because merging writes into result: a fetched document with an "#include" member
        // of its own would replace the array during the loop.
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
    const std::string shown = url_for_log(location);

    // Only documents still open count, so a location may be included again elsewhere once its
    // expansion is over.
    if (std::find(m_expanding.begin(), m_expanding.end(), location) != m_expanding.end()) {
        const std::string message = fmt::format("Include {} skipped: it is already being expanded", shown);
        std::cout << message << std::endl;
        std::vector<std::string> path;
        for (const auto& outer : m_expanding)
            path.push_back(url_for_log(outer));
        VELMOR_LOG_WARN("{} (include path: {})", message, fmt::join(path, " -> "));
        return;
    }

    // Whatever merge_fetched throws costs one attempt, so a document that does not parse is
    // fetched again too. An include it drops by returning ends the loop at once.
    for (int attempt = 1; attempt <= include_attempts; ++attempt) {
        try {
            merge_fetched(target, written, location, depth);
            return;
        } catch (const std::exception& error) {
            VELMOR_LOG_WARN("include {}: attempt {} of {} failed: {}", shown, attempt, include_attempts,
                            error.what());
            std::cout << error.what() << std::flush;
            std::this_thread::sleep_for(m_include_retry_pause);
        }
    }
    VELMOR_LOG_ERROR("include {} dropped after {} failed attempts", shown, include_attempts);
}

// One attempt at an include: fetch, parse, expand and lay over `target`. An error status or a document
// that is not an object drops the include without an error; anything else that fails throws.
void Repository::merge_fetched(json& target, const std::string& written, const std::string& location, int depth)
{
    std::ostringstream buffer;
    if (m_client->download(location, buffer) == 2) {
        VELMOR_LOG_WARN("include {} dropped: the server answered with an error status", url_for_log(location));
        return;
    }

    std::string text = buffer.str();
    // Cuts everything through the first "</html>", so JSON that follows an HTML page in the same
    // reply can still be parsed.
    const auto html_end = text.find("</html>");
    if (html_end != std::string::npos)
        text.erase(0, html_end + std::strlen("</html>"));

    // The flags make malformed text throw, which leads to another attempt, and allow comments in
    // the document.
    json parsed = json::parse(text, nullptr, true, true);
    const std::string base_url = url_directory(location);
    // Must precede the expansion, so that an entry such as "$BASEURL/b.json" is already complete
    // when it is resolved.
    rewrite_strings(parsed, [&](std::string& s) { replace_all(s, "$BASEURL", base_url); });

    // Expanded apart from target, so an attempt that throws here leaves no half-merged members
    // behind.
    json expanded;
    {
        const ExpansionPathEntry on_path(m_expanding, location);
        expanded = expand_includes(parsed, url_directory(written), depth - 1);
    }
    if (!expanded.is_object()) {
        VELMOR_LOG_WARN("include {} ignored: the document is not a JSON object", url_for_log(location));
        return;
    }
    VELMOR_LOG_INFO("include {}: members {}", url_for_log(location), member_names(expanded));
    // Whole members are replaced: {"a":{"y":2}} over {"a":{"x":1}} leaves only y. A fetched member
    // thus wins over the node's own, and a later include over an earlier one.
    for (const auto& [key, value] : expanded.items())
        target[key] = value;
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

// For example, {"a":{"x":1},"l":[1]} merged with {"a":{"y":2},"l":[2]} gives
// {"a":{"x":1,"y":2},"l":[1,2]}. Repeats in arrays are kept, so merging the same source twice
// doubles their elements.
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
    // Already in the wrapped form, so a second call changes nothing.
    if (web->is_object() && web->contains("fw"))
        return;
    *web = nlohmann::json{{"fw", *web}};
}

nlohmann::json& component_entry(nlohmann::json& record, const std::string& key)
{
    // operator[] inserts null for a missing key, which the test below turns into an empty object.
    // The returned reference points into record.
    nlohmann::json& component = record[key];
    if (!component.is_object())
        component = nlohmann::json::object();
    return component;
}
