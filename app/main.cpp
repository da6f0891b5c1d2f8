#include "app/app.hpp"
#include "config/curl_library.hpp"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv)
{
    // The download library loads on the other core while the toolkit starts; the configuration needs it next.
    CurlLibrary::load_in_background();
    // The toolkit's release-build behaviour: no assertion dialogs, informational log level.
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
