#pragma once

#include <wx/iconbndl.h>

// The wizard's window icons: 16x16 and 32x32 pixels.
wxIconBundle app_icon_bundle();
