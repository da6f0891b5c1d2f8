/*
 * Turns the text lines of a query back into service entries and checks their TXT values against a
 * filter. Lines are recognised by their wording, so a change in how records are printed also needs
 * a change here. Host names and TXT keys go to the service begun by the latest answer line.
 */
#include "discovery/mdns_collector.hpp"

#include <cstdio>
#include <regex>

namespace {

// The address part of a sender text: "198.18.0.2:5353" gives "198.18.0.2", "[fe80::1]:5353" gives
// "fe80::1".
std::string sender_address(const std::string& sender)
{
    if (!sender.empty() && sender.front() == '[') {
        const std::size_t close = sender.find(']');
        return sender.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return sender.substr(0, sender.find(':'));
}

} // namespace

void MdnsCollector::operator()(const std::string& line)
{
    std::fputs("MDNS_LIBRARY: ", stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    read_line(line);
}

void MdnsCollector::read_line(const std::string& text)
{
    const char* line = text.c_str();
    char first[256] = {}, second[256] = {};
    int matched_to = -1;

    // The count is already 2 before "PTR" is compared, so it cannot tell the record type. The
    // position is stored only once "PTR" has matched; otherwise it stays -1.
    if (std::sscanf(line, "%255s : answer %255s PTR%n", first, second, &matched_to) == 2 && matched_to >= 0) {
        m_services.push_back({sender_address(first), {}, {}});
        return;
    }
    matched_to = -1;
    if (std::sscanf(line, "%*s : additional %*s SRV %255s%n", first, &matched_to) == 1 && matched_to >= 0) {
        // A host name before any answer of this query has no service to belong to.
        if (!m_services.empty())
            m_services.back().hostname = first;
        return;
    }
    // The PTR attempt may have left text here, which a TXT key without a value would otherwise
    // take over.
    second[0] = '\0';
    if (std::sscanf(line, "%*s : additional %*s TXT %255s = %255s", first, second) >= 1) {
        if (!m_services.empty())
            m_services.back().txt[first] = second;
    }
}

bool mdns_service_passes(const MdnsService& service, const MdnsTxtFilter& txt_filter)
{
    for (const auto& [key, pattern] : txt_filter) {
        const auto found = service.txt.find(key);
        if (found == service.txt.end())
            return false;
        if (!std::regex_match(found->second, std::regex(pattern, std::regex::ECMAScript)))
            return false;
    }
    return true;
}
