#include "app/app.hpp"

// The device search over USB and mDNS is not part of this build yet. Until it is, leaving the greeting page
// says so and keeps the wizard where it is; it never pretends that a device was found.
bool App::RunDiscovery()
{
    wxMessageBox("The device search is not available in this build of the updater.", "No device found",
                 wxOK | wxICON_ERROR, m_wizard);
    return false;
}
