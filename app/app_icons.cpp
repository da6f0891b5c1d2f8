#include "app/app_icons.hpp"

#include <wx/bitmap.h>
#include <wx/icon.h>

namespace {

// A light "V" on black; each palette holds only greys, from black to the glyph's light grey. The same files are
// installed as the desktop icon.
#include "app/icons/velmor-updater-16.xpm"
#include "app/icons/velmor-updater-32.xpm"

} // namespace

wxIconBundle app_icon_bundle()
{
    wxIconBundle bundle;
    bundle.AddIcon(wxIcon(velmor_updater_16_xpm));
    bundle.AddIcon(wxIcon(velmor_updater_32_xpm));
    return bundle;
}
