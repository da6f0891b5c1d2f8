/*
 * Shows the known models beside a grid of hardware fields, and rebuilds the grid whenever another
 * model is picked. m_hw holds the keys and values, and m_fields maps the same keys to their text
 * controls; the two must be refilled together. OK copies the fields into m_hw and closes the
 * dialog only if none is empty.
 */
#include "app/override_model_dialog.hpp"

#include "config/firmware_catalogue.hpp"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <vector>

OverrideModelDialog::OverrideModelDialog(wxWindow* parent, const std::string& model,
                                         const std::map<std::string, std::string>& hw, Repository& repository)
    : wxDialog(parent, wxID_ANY, "Select an Item", wxDefaultPosition, wxSize(300, 300), wxDEFAULT_DIALOG_STYLE),
      m_model(model), m_hw(hw), m_repository(&repository)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_grid = new wxFlexGridSizer(2, 5, 5);
    m_model_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);

    std::vector<std::string> models;
    const auto& devices = m_repository->devices();
    // Without a device object the list simply stays empty.
    if (devices.is_object())
        for (const auto& [name, entry] : devices.items())
            models.push_back(name);
    std::sort(models.begin(), models.end(),
              [](const std::string& a, const std::string& b) { return compare_versions(a, b) < 0; });
    for (const std::string& name : models) {
        const int index = m_model_list->Append(wxString::FromUTF8(name));
        if (name == model)
            m_model_list->SetSelection(index);
    }
    m_model_list->Bind(wxEVT_LISTBOX, &OverrideModelDialog::OnModelSelected, this);

    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK));
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();

    row->Add(m_model_list, 1, wxEXPAND, 0);
    row->Add(m_grid, 1, wxEXPAND, 0);
    sizer->Add(row, 0, 0);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

    // Selecting an entry from code sends no list box event, so the first set of fields is filled
    // here. It follows the model passed in, even if the list does not contain it.
    FillHardwareFields(m_model);
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
    // The handler does not skip the event, so the default OK handling does not close the dialog
    // when a field is empty.
    Bind(wxEVT_BUTTON, &OverrideModelDialog::OnOk, this, wxID_OK);
}

std::string OverrideModelDialog::SelectedModel() const
{
    const int selection = m_model_list->GetSelection();
    return selection == wxNOT_FOUND ? std::string() : m_model_list->GetString(selection).utf8_string();
}

void OverrideModelDialog::FillHardwareFields(const std::string& model)
{
    wxBusyCursor busy;
    // try_emplace adds missing keys with an empty value and keeps those already known. If m_hw
    // holds a=3 and the model constrains a and b, the fields show "3" and "".
    for (const std::string& key : m_repository->hw_constraint_keys(model))
        m_hw.try_emplace(key, std::string());

    // Clear(true) destroys the old labels and text controls, which leaves the pointers in m_fields
    // dangling; the map is emptied before anything can use them.
    m_grid->Clear(true);
    m_fields.clear();
    for (const auto& [key, value] : m_hw) {
        m_grid->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(key)), 0, wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(value));
        m_grid->Add(field, 1, wxEXPAND);
        m_fields[key] = field;
    }
    m_grid->Layout();
    Layout();
    // During construction the sizer is not attached yet, and SetSizerAndFit does the fitting
    // there.
    if (GetSizer() != nullptr)
        Fit();
}

void OverrideModelDialog::OnModelSelected(wxCommandEvent&)
{
    // Values for the previous model are dropped, typed text included, so its keys do not linger in
    // the new grid. m_model keeps the original name; SelectedModel gives the new choice.
    m_hw.clear();
    FillHardwareFields(SelectedModel());
}

bool OverrideModelDialog::TakeFieldValues()
{
    for (auto& [key, value] : m_hw) {
        // Values ahead of the first empty field are already stored when this returns false; the
        // next OK reads the fields again.
        value = m_fields.at(key)->GetValue().utf8_string();
        if (value.empty()) {
            wxMessageBox("Please fill in all fields", "Message", wxOK, nullptr);
            return false;
        }
    }
    return true;
}

void OverrideModelDialog::OnOk(wxCommandEvent&)
{
    if (TakeFieldValues())
        EndModal(wxID_OK);
}
