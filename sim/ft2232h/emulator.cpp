/*
 * Builds the list of virtual bridges from a JSON description and looks bridges up in it. The first
 * use of the singleton loads the description named by the environment; a later configure call
 * replaces the whole list through the same load step. Lookups hand out shared pointers, so a
 * bridge stays alive for its holder after the list is replaced. The load, find and present_bridges
 * functions take no lock themselves and rely on the caller holding the mutex.
 */
#include "sim/ft2232h/emulator.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ft2232h {

Emulator& Emulator::instance()
{
    // Never destroyed: libusb calls may still come from other threads or from exit handlers while static
    // objects are torn down.
    static Emulator* emulator = new Emulator;
    return *emulator;
}

Emulator::Emulator()
{
    configure_from_environment();
}

namespace {

// Image files that seed device memories ("image", "seed_image", "seed_flash") are named relative to the bus
// description that names them, so the description works from any working directory.
void resolve_image_paths(nlohmann::json& description, const std::filesystem::path& folder)
{
    // The contains checks come before the indexing because operator[] on a mutable JSON object
    // inserts a null for a missing key. Entries of another shape are left untouched here.
    if (!description.is_object() || !description.contains("bridges") || !description["bridges"].is_array())
        return;
    for (auto& bridge : description["bridges"]) {
        for (const char* channel : {"channel_a", "channel_b"}) {
            if (!bridge.is_object() || !bridge.contains(channel) || !bridge[channel].is_object())
                continue;
            for (const char* key : {"image", "seed_image", "seed_flash"}) {
                auto& wiring = bridge[channel];
                if (wiring.contains(key) && wiring[key].is_string()) {
                    const std::filesystem::path path = wiring[key].get<std::string>();
                    // With the folder /cfg, "img/../a.bin" becomes "/cfg/a.bin"; absolute paths
                    // stay as written.
                    if (path.is_relative())
                        wiring[key] = (folder / path).lexically_normal().string();
                }
            }
        }
    }
}

} // namespace

void Emulator::configure_from_environment()
{
    const char* config = std::getenv("VELMOR_FT2232H_CONFIG");
    const char* state = std::getenv("VELMOR_FT2232H_STATE_DIR");
    nlohmann::json description = nlohmann::json::object();
    if (config && *config) {
        try {
            std::ifstream in(config);
            // A stream that fails to open does not throw by itself, so without this test the
            // message would be about a parse error.
            if (!in)
                throw std::runtime_error("cannot open the file");
            description = nlohmann::json::parse(in);
            resolve_image_paths(description, std::filesystem::absolute(config).parent_path());
        } catch (const std::exception& e) {
            // The emulator runs under programs that know nothing of it: report and show an empty bus.
            std::fprintf(stderr, "virtual FT2232H: cannot read %s: %s\n", config, e.what());
            // Parsing may have succeeded before the path step threw, so a partly rewritten
            // description is dropped here.
            description = nlohmann::json::object();
        }
    }
    try {
        std::lock_guard lock(m_mutex);
        // An unset variable gives a null pointer, from which a path must not be constructed; an
        // empty path stands for no folder.
        load(description, state ? std::filesystem::path(state) : std::filesystem::path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "virtual FT2232H: invalid description in %s: %s\n", config ? config : "(none)",
                     e.what());
        // The guard inside the try block was released during unwinding, so locking the
        // non-recursive mutex again does not deadlock.
        std::lock_guard lock(m_mutex);
        m_bridges.clear();
    }
}

void Emulator::configure(const nlohmann::json& description, const std::filesystem::path& state_dir)
{
    std::lock_guard lock(m_mutex);
    load(description, state_dir);
}

void Emulator::load(const nlohmann::json& description, const std::filesystem::path& state_dir)
{
    const bool timing = description.value("wire_timing", false);
    // The new list is built aside and moved in last: if a description entry throws, m_bridges
    // still holds the previous bus.
    std::vector<std::shared_ptr<Bridge>> bridges;
    const auto list = description.value("bridges", nlohmann::json::array());
    for (std::size_t i = 0; i < list.size(); ++i)
        bridges.push_back(std::make_shared<Bridge>(list[i], i, state_dir, timing));
    m_bridges = std::move(bridges);
}

std::vector<std::shared_ptr<Bridge>> Emulator::present_bridges()
{
    std::vector<std::shared_ptr<Bridge>> result;
    // One time stamp serves the whole pass, so the bridges are judged at the same instant.
    const auto now = Clock::now();
    for (const auto& bridge : m_bridges)
        if (bridge->present(now))
            result.push_back(bridge);
    return result;
}

std::shared_ptr<Bridge> Emulator::find(const std::string& name)
{
    // With duplicate names the first in enumeration order wins.
    for (const auto& bridge : m_bridges)
        if (bridge->name() == name)
            return bridge;
    return nullptr;
}

void Emulator::unplug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    // An unknown name is ignored here and in replug, whereas attach_device throws for it.
    if (auto bridge = find(name))
        bridge->unplug();
}

void Emulator::replug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    if (auto bridge = find(name))
        bridge->replug();
}

void Emulator::attach_device(const std::string& name, int channel, std::unique_ptr<ChannelDevice> device)
{
    std::lock_guard lock(m_mutex);
    auto bridge = find(name);
    if (!bridge)
        throw std::runtime_error("no virtual bridge named " + name);
    bridge->channel(channel).attach(std::move(device));
}

} // namespace ft2232h
