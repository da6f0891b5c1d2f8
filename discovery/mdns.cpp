#include "discovery/mdns.hpp"

#include "config/log.hpp"
#include "discovery/mdns_collector.hpp"
#include "discovery/mdns_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

// The module's line buffers and log callback are shared: one query at a time.
std::mutex query_mutex;

// Puts the previous log callback back when the query ends, so that no line ever reaches a collector
// whose query has returned.
class CollectorInstalled {
public:
    explicit CollectorInstalled(MdnsCollector& collector)
        : m_previous(set_mdns_log_callback([&collector](const std::string& line) { collector(line); }))
    {
    }
    ~CollectorInstalled() { set_mdns_log_callback(std::move(m_previous)); }
    CollectorInstalled(const CollectorInstalled&) = delete;
    CollectorInstalled& operator=(const CollectorInstalled&) = delete;

private:
    MdnsLogCallback m_previous;
};

} // namespace

std::vector<MdnsService> mdns_query(const std::string& service, const MdnsTxtFilter& txt_filter, int timeout_ms)
{
    std::lock_guard lock(query_mutex);
    MdnsCollector collector;
    try {
        CollectorInstalled installed(collector);
        mdns_run_query(service, timeout_ms);
    } catch (const std::exception& error) {
        VELMOR_LOG_ERROR("mDNS query for {} failed: {}", service, error.what());
        throw;
    }
    std::vector<MdnsService> passing;
    for (const auto& found : collector.services()) {
        const bool passes = mdns_service_passes(found, txt_filter);
        VELMOR_LOG_INFO("mDNS answer from {} ({}), TXT {}: {}", found.ip, found.hostname, found.txt,
                        passes ? "taken" : "left out by the TXT filter");
        if (passes)
            passing.push_back(found);
    }
    VELMOR_LOG_INFO("mDNS query for {} within {} ms, TXT filter {}: {} answer(s), {} taken", service, timeout_ms,
                    txt_filter, collector.services().size(), passing.size());
    return passing;
}

std::vector<MdnsService> mdns_query_repeated(const std::string& service, const MdnsTxtFilter& txt_filter,
                                             int timeout_ms, int max_timeout_ms)
{
    const int budget = max_timeout_ms == timeout_ms ? max_timeout_ms : std::max(max_timeout_ms, timeout_ms);
    std::vector<MdnsService> found = mdns_query(service, txt_filter, timeout_ms);
    // A window of 0 ms (or less) would never use up the budget: then one query is all.
    if (timeout_ms <= 0)
        return found;
    for (long long elapsed = timeout_ms; found.empty() && elapsed < budget; elapsed += timeout_ms)
        found = mdns_query(service, txt_filter, timeout_ms);
    return found;
}
