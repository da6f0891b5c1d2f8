#include "config/firmware_catalogue.hpp"

#include "config/json_utils.hpp"
#include "config/log.hpp"
#include "config/repository.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

namespace {

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::size_t run_end(const std::string& text, std::size_t from)
{
    const bool digits = is_digit(text[from]);
    while (from < text.size() && is_digit(text[from]) == digits)
        ++from;
    return from;
}

int compare_digit_runs(const std::string& a, const std::string& b)
{
    auto strip = [](const std::string& run) {
        const auto first = run.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : run.substr(first);
    };
    const std::string x = strip(a), y = strip(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0)
        return c < 0 ? -1 : 1;
    // Same value: fewer leading zeros is smaller.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

// The hardware values of a component: the elements of an array, the member values of an object, the
// value itself otherwise, none for null.
std::vector<nlohmann::json> hardware_values(const nlohmann::json& hw)
{
    std::vector<nlohmann::json> values;
    if (hw.is_null())
        return values;
    if (hw.is_structured()) {
        for (const auto& element : hw)
            values.push_back(element);
    } else {
        values.push_back(hw);
    }
    return values;
}

bool passes(const nlohmann::json& value, const nlohmann::json& constraint)
{
    if (constraint.contains("min") && json_utils::to<int>(value) < json_utils::to<int>(constraint["min"]))
        return false;
    if (constraint.contains("max") && json_utils::to<int>(value) > json_utils::to<int>(constraint["max"]))
        return false;
    if (constraint.contains("match") && value != constraint["match"])
        return false;
    return true;
}

bool file_fits(const nlohmann::json& file, const nlohmann::json& identification)
{
    const auto constraints = file.find("hw_constraint");
    if (constraints == file.end() || !constraints->is_object())
        return true;
    for (const auto& [key, constraint] : constraints->items()) {
        const auto component = identification.find(key);
        if (component == identification.end() || !component->is_object() || !component->contains("hw") ||
            !constraint.is_object())
            continue;
        for (const auto& value : hardware_values((*component)["hw"]))
            if (!passes(value, constraint))
                return false;
    }
    return true;
}

} // namespace

namespace {

// What comes next in a version text, in ascending order: a "-" (a pre-release suffix sorts before
// everything, also before the end of the text, so 1.0-beta3 < 1.0), the end of the text or of a run of
// non-digits, a run of digits, any other character. With one rank for "-" everywhere the order is a
// strict weak order that sorting can rely on; the former rule, where "-" sorted low only at the end of a
// text, gave 1.0-beta < 1.0 < 1.0+b < 1.0-beta.
enum class Next { dash, end, digits, other };

Next next_in(const std::string& text, std::size_t at)
{
    if (at == text.size())
        return Next::end;
    if (text[at] == '-')
        return Next::dash;
    return is_digit(text[at]) ? Next::digits : Next::other;
}

} // namespace

int compare_versions(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (true) {
        const Next next_a = next_in(a, i), next_b = next_in(b, j);
        if (next_a != next_b)
            return next_a < next_b ? -1 : 1;
        switch (next_a) {
        case Next::end:
            return 0;
        case Next::dash:
            ++i;
            ++j;
            break;
        case Next::digits: {
            const std::size_t a_end = run_end(a, i), b_end = run_end(b, j);
            if (const int order = compare_digit_runs(a.substr(i, a_end - i), b.substr(j, b_end - j)); order != 0)
                return order;
            i = a_end;
            j = b_end;
            break;
        }
        case Next::other: {
            const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
            if (x != y)
                return x < y ? -1 : 1;
            ++i;
            ++j;
            break;
        }
        }
    }
}

std::vector<std::string> sorted_versions(const nlohmann::json& catalogue)
{
    std::vector<std::string> versions;
    if (!catalogue.is_object())
        return versions;
    for (const auto& [version, release] : catalogue.items())
        versions.push_back(version);
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& x, const std::string& y) { return compare_versions(x, y) > 0; });
    return versions;
}

nlohmann::json Repository::firmware_for(const json& identification)
{
    const std::string model = identification.at("model").get<std::string>();
    if (model.empty())
        return nullptr;
    expand_device(model);

    const json& all = devices();
    if (!all.is_object() || !all.contains(model) || !all[model].is_object())
        return nullptr;
    json catalogue = all[model].value("firmware", json());
    if (!catalogue.is_object())
        return nullptr;

    for (auto release = catalogue.begin(); release != catalogue.end();) {
        // A release or component in another form than a list of file entries is left out: its files could
        // not be tested against the hardware, and one of another board revision would be programmed.
        auto components = release->find("components");
        if (components != release->end() && !components->is_object()) {
            VELMOR_LOG_WARN("release {} of {} is left out: its components are not an object", release.key(), model);
            components = release->end();
        }
        if (components != release->end()) {
            for (auto component = components->begin(); component != components->end();) {
                if (!component->is_array()) {
                    VELMOR_LOG_WARN("component {} of release {} of {} is left out: it is not a list of files",
                                    component.key(), release.key(), model);
                    component = components->erase(component);
                    continue;
                }
                json kept = json::array();
                for (const auto& file : *component)
                    if (file_fits(file, identification))
                        kept.push_back(file);
                *component = std::move(kept);
                if (component->empty())
                    component = components->erase(component);
                else
                    ++component;
            }
        }
        if (components == release->end() || components->empty())
            release = catalogue.erase(release);
        else
            ++release;
    }
    return catalogue;
}

std::vector<std::string> Repository::hw_constraint_keys(const std::string& model)
{
    expand_device(model);
    std::set<std::string> keys;
    const json& all = devices();
    // Parts in another form (a withdrawn release written as null, say) hold no constraints; the catalogue
    // filter leaves them out as well.
    const auto object_member = [](const json& parent, const char* key) -> const json* {
        if (!parent.is_object())
            return nullptr;
        const auto found = parent.find(key);
        return found != parent.end() && found->is_object() ? &*found : nullptr;
    };
    const json* firmware = all.is_object() && all.contains(model) ? object_member(all[model], "firmware") : nullptr;
    if (firmware != nullptr) {
        for (const auto& [version, release] : firmware->items()) {
            const json* components = object_member(release, "components");
            if (components == nullptr)
                continue;
            for (const auto& [component, files] : components->items()) {
                if (!files.is_array())
                    continue;
                for (const auto& file : files)
                    if (const json* constraint = object_member(file, "hw_constraint"))
                        for (const auto& [key, value] : constraint->items())
                            keys.insert(key);
            }
        }
    }
    return {keys.begin(), keys.end()};
}

std::string Repository::model_for_txt(const std::string& txt_model)
{
    const json& all = devices();
    if (!all.is_object())
        return {};
    for (const auto& [model, entry] : all.items()) {
        const json connections = entry.value("connections", json::array());
        for (const auto& connection : connections) {
            if (connection.value("id", std::string()) != "net-discovery")
                continue;
            const std::string pattern = connection.at("params").at("TXT").at("model").get<std::string>();
            if (std::regex_match(txt_model, std::regex(pattern, std::regex::ECMAScript)))
                return model;
        }
    }
    return {};
}
