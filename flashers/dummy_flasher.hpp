#pragma once

#include "flashers/iflasher.hpp"

// Programs nothing: three timed phases of about three seconds each, cancellable in the first two. Used for
// methods this program does not know, and to walk through the wizard without a device.
class DummyFlasher : public IFlasher {
public:
    DummyFlasher() = default;
    bool flash(const std::string& image_path) override;
};
