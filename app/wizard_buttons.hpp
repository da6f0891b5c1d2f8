#pragma once

#include <wx/window.h>

// Enables or disables one of the wizard's navigation buttons, found by its standard id (wxID_FORWARD,
// wxID_BACKWARD, wxID_CANCEL).
inline void enable_wizard_button(wxWindow* wizard, int id, bool enable)
{
    if (wxWindow* button = wizard->FindWindow(id))
        button->Enable(enable);
}
