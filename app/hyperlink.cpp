/*
 * Builds a link control that looks the same before and after a visit; the address is set after
 * construction, and the parent window destroys the control.
 */
#include "app/hyperlink.hpp"

wxGenericHyperlinkCtrl* make_hyperlink(wxWindow* parent, const wxString& label, const wxString& url)
{
    auto* link = new wxGenericHyperlinkCtrl(parent, wxID_ANY, label, wxEmptyString, wxDefaultPosition,
                                            wxDefaultSize, wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT | wxBORDER_NONE);
    const wxColour blue(0, 0, 255);
    link->SetNormalColour(blue);
    link->SetVisitedColour(blue);
    link->SetFont(link->GetFont().Underlined());
    link->SetURL(url);
    return link;
}
