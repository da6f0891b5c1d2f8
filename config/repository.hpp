#pragma once

#include "config/curl_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The configuration document: the built-in JSON text laid under the documents its "#include" entries
// name, and the firmware catalogues of the device models it describes.
class Repository {
public:
    using json = nlohmann::json;

    // Fetches the includes of `builtin` down to `depth` levels and keeps the result.
    void load(std::shared_ptr<CurlClient> client, const json& builtin, int depth);

    const json& document() const { return m_document; }
    // The known device models ("devices" member), expanded to depth 2 first if it is not yet.
    const json& devices();
    // Fetches the includes of one device entry (once; later calls find none left).
    void expand_device(const std::string& model);

    // Copy of `node` with its "#include" entries fetched and laid over it, `depth` levels deep.
    json expand_includes(const json& node, const std::string& base, int depth);

    // The model's firmware catalogue without the files whose "hw_constraint" the record fails; null when
    // the record has no model or the model has no catalogue.
    json firmware_for(const json& identification);
    // Every key used by a "hw_constraint" of the model's files, sorted, without repeats.
    std::vector<std::string> hw_constraint_keys(const std::string& model);
    // The model whose "net-discovery" connection's TXT "model" pattern matches `txt_model` in full.
    std::string model_for_txt(const std::string& txt_model);

    // Pause between two attempts at an include that failed (1 s; tools that read local trees set less).
    void set_include_retry_pause(std::chrono::milliseconds pause) { m_include_retry_pause = pause; }

private:
    std::shared_ptr<CurlClient> m_client;
    int m_depth = 0;
    std::chrono::milliseconds m_include_retry_pause{1000};
    json m_document = json::object();
    // Locations of the documents being expanded, outermost first: an include of one of them again would
    // never end (a document that includes itself, or two that include each other).
    std::vector<std::string> m_expanding;

    void merge_include(json& target, const json& entry, const std::string& base, int depth);
    void merge_fetched(json& target, const std::string& written, const std::string& location, int depth);
};

// Copy of `value` with every variable name (plain text match, in name order) replaced by its value in
// every string at any depth.
nlohmann::json substitute_variables(const nlohmann::json& value, const std::map<std::string, std::string>& variables);

// Merges the object `source` into `target`: objects recursively, arrays appended, anything else replaced.
void deep_merge(nlohmann::json& target, const nlohmann::json& source);
// A record's "web" member that is not an object with "fw" becomes { "fw": old value }.
void normalize_web_entry(nlohmann::json& record);
// The record's component member `key`, for writing its "fw" or "hw". The record comes from the device: a
// member that is not an object carries no version or hardware value anywhere in this program, so it is
// replaced by an empty object rather than written into (which would throw).
nlohmann::json& component_entry(nlohmann::json& record, const std::string& key);
