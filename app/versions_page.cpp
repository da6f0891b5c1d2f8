#include "app/app.hpp"

#include <wx/collpane.h>

#include <stdexcept>

// The versions logic (status line, file list, version choice, model override and the preparation of the
// firmware files) is not part of this build yet. Until it is, these entry points refuse openly.

void App::RefreshVersionsPage()
{
    // Nothing to recompute yet; keep the page's layout in step with the details pane.
    if (m_details_pane != nullptr)
        m_details_pane->GetParent()->Layout();
}

void App::OnChooseVersion(wxCommandEvent&)
{
    wxMessageBox("Choosing a firmware version is not available in this build of the updater.",
                 "Select firmware version", wxOK | wxICON_INFORMATION, m_wizard);
    RefreshVersionsPage();
}

void App::OnOverrideModel(wxCommandEvent&)
{
    wxMessageBox("Overriding the device model is not available in this build of the updater.", "Select an Item",
                 wxOK | wxICON_INFORMATION, m_wizard);
}

int App::PrepareFiles()
{
    throw std::runtime_error("Preparing firmware files is not available in this build of the updater.");
}
