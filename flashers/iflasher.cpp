#include "flashers/iflasher.hpp"

void IFlasher::cancel()
{
    m_cancel.store(true);
}

void IFlasher::set_progress_callback(ProgressCallback callback)
{
    m_progress_callback = std::move(callback);
}
