#include "app/app.hpp"
#include "app/hyperlink.hpp"
#include "app/log_file.hpp"
#include "app/startup_warmup.hpp"
#include "config/log.hpp"
#include "config/url_utils.hpp"

namespace {
// Narrower dialogs look broken next to the wizard.
constexpr int minimum_dialog_width = 380;
} // namespace

void App::ShowRuntimeError(const wxString& message)
{
    VELMOR_LOG_ERROR("runtime error: {}", message.utf8_string());
    // A start-up error can come before the wizard, while the warm-up still fills the table of languages that a
    // new window reads.
    wait_for_language_table();
    wxDialog dialog(m_wizard, wxID_ANY, "Runtime error", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY,
                                "A problem occured while running the updater.\n"
                                "Please send us the log file below for diagnostics."),
               0, wxALL, 15);
    // The error text is shown unchanged: an "&" in it is not a mnemonic marker.
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, wxControl::EscapeMnemonics(message)), 0, wxALL, 15);
    sizer->Add(make_hyperlink(&dialog, "Open log file", wxString::FromUTF8(file_url_from_path(log_file_path()))), 0,
               wxLEFT | wxRIGHT | wxBOTTOM, 15);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(&dialog, wxID_OK));
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

    dialog.SetSizerAndFit(sizer);
    if (dialog.GetSize().GetWidth() < minimum_dialog_width)
        dialog.SetSize(minimum_dialog_width, dialog.GetSize().GetHeight());
    dialog.SetMinSize(dialog.GetSize());
    dialog.Centre(wxBOTH);
    dialog.ShowModal();
}
