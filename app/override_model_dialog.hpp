#pragma once

#include "config/repository.hpp"

#include <wx/dialog.h>

#include <map>
#include <string>

class wxFlexGridSizer;
class wxListBox;
class wxTextCtrl;

// Lets the user state what a blank or wrongly identified device is: one of the configuration's models, and a
// value for every hardware key that the model's firmware catalogue constrains.
class OverrideModelDialog : public wxDialog {
public:
    OverrideModelDialog(wxWindow* parent, const std::string& model, const std::map<std::string, std::string>& hw,
                        Repository& repository);

    // The selected model name, or empty when none is selected.
    std::string SelectedModel() const;
    // Takes what the fields hold into m_hw; at the first empty one asks the user to fill in all fields and
    // gives false. OK ends the dialog only when this succeeds.
    bool TakeFieldValues();

    std::string m_model;
    // Hardware key to value; after OK, what the user typed.
    std::map<std::string, std::string> m_hw;

private:
    void FillHardwareFields(const std::string& model);
    void OnModelSelected(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);

    Repository* m_repository;
    wxListBox* m_model_list = nullptr;
    wxFlexGridSizer* m_grid = nullptr;
    std::map<std::string, wxTextCtrl*> m_fields;
};
