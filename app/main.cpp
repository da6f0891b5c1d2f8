#include "app/app.hpp"
#include "app/startup_warmup.hpp"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv)
{
    start_warmup_beside_gui();
    // The toolkit's release-build behaviour: no assertion dialogs, informational log level.
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
