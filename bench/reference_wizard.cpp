// Reference for the start-up benchmark: the toolkit alone showing an empty wizard page, with no
// configuration, log file or page content.

#include <wx/wizard.h>
#include <wx/wx.h>

class ReferenceApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* wizard = new wxWizard(nullptr, wxID_ANY, "Reference wizard");
        auto* page = new wxWizardPageSimple(wizard);
        page->SetMinSize(wxSize(580, 380));
        wizard->GetPageAreaSizer()->Add(page);
        wizard->RunWizard(page);
        wizard->Destroy();
        return false;
    }
};

wxIMPLEMENT_APP(ReferenceApp);
