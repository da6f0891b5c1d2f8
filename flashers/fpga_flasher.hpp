#pragma once

#include "flashers/ftdi_flash.hpp"
#include "flashers/iflasher.hpp"

#include <cstdint>
#include <map>
#include <string>

// Writes an FPGA configuration image into the device's configuration flash through FtdiFlash (synchronous
// bit-bang, every byte bit-reversed), verifies it and makes the FPGA load it again. Never looks at the cancel
// flag: a half-written configuration flash leaves the FPGA without a configuration.
class FpgaFlasher : public IFlasher {
public:
    // An empty location opens the first bridge with that vendor and product id.
    FpgaFlasher(int vid, int pid, int interface, const std::string& location);

    bool flash(const std::string& image_path) override;

    // Receives the programmer's phase reports and passes them on as overall progress in thousandths.
    void on_progress(FtdiFlash::State state, int done, int total);

    int vid() const { return m_vid; }
    int pid() const { return m_pid; }
    int interface() const { return m_interface; }
    const std::string& location() const { return m_location; }

    static constexpr int kProgMode = FtdiFlash::kSyncBitbang | FtdiFlash::kReverseBits;

private:
    void run(FtdiFlash& programmer, const std::string& image_path);
    std::string connection_text() const;

    std::int32_t m_total = 0; // thousandths earned by the phases already finished
    std::int32_t m_vid;
    std::int32_t m_pid;
    std::int32_t m_interface;
    std::int32_t m_device_index = 0;
    std::string m_location;
    // Share of each phase in thousandths.
    std::map<FtdiFlash::State, std::int32_t> m_phase_weights = {
        {FtdiFlash::Erase, 50}, {FtdiFlash::Program, 700}, {FtdiFlash::Verify, 250}};
};
