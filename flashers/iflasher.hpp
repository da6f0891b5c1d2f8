#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// A flasher programs one image file into one device component, reports its progress and may be asked
// to stop. The update run creates one per file and drives it from a worker thread.
class IFlasher {
public:
    enum State {
        Initializing = 0,
        Waiting = 1,
        Downloading = 2,
        Checking = 3,
        Programming = 4,
        Erasing = 5,
        Verifying = 6,
        Reading = 7,
        Done = 8,
        Cancelled = 9,
    };

    // (state, progress in thousandths or, while Waiting, seconds left, done, total, cancellable)
    using ProgressCallback = std::function<void(IFlasher::State, int, int, int, bool)>;

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    IFlasher() = default;
    IFlasher(const IFlasher&) = delete;
    IFlasher& operator=(const IFlasher&) = delete;

    // Programs the image. True when the component reports completion, false when cancelled; failures throw.
    virtual bool flash(const std::string& image_path) = 0;
    // May be called from any thread at any time.
    virtual void cancel();
    virtual ~IFlasher() = default;

    void set_progress_callback(ProgressCallback callback = [](IFlasher::State, int, int, int, bool) {});

    // Wait before the work starts and after it ends, in milliseconds (set from the connection parameters).
    std::int64_t m_delay_before = 0;
    std::int64_t m_delay_after = 0;

protected:
    ProgressCallback m_progress_callback = [](IFlasher::State, int, int, int, bool) {};
    std::atomic<bool> m_cancel{false};
};
