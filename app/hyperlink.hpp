#pragma once

#include <wx/hyperlink.h>

// A blue, underlined link that opens `url` with the desktop's handler when activated.
wxGenericHyperlinkCtrl* make_hyperlink(wxWindow* parent, const wxString& label, const wxString& url);
