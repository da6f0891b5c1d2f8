#include "app/app.hpp"
#include "config/curl_library.hpp"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv)
{
    // The toolkit's release-build behaviour: no assertion dialogs, informational log level.
    CurlLibrary::load_in_background();
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
