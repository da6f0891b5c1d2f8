#pragma once

// Answers the modal dialogs of code under test without showing them, so no test waits for a person.
// Use as: wxTEST_DIALOG(code, ExpectMessage(...), ExpectDialog<wxDialog>(...)).

#include <gtest/gtest.h>
#include <wx/modalhook.h>

class GtestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GtestModalHook
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <functional>

// Reports unmet or unexpected dialogs as test failures, and closes an unexpected dialog with Cancel
// instead of leaving it on screen.
class GtestModalHook : public wxTestingModalHook {
public:
    GtestModalHook(const char* file, int line, const char* function) : wxTestingModalHook(file, line, function) {}

protected:
    int Enter(wxDialog* dialog) override
    {
        const int answer = wxTestingModalHook::Enter(dialog);
        return answer == wxID_NONE ? wxID_CANCEL : answer;
    }
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
};

// A dialog of type T; `inspect` looks at it and returns the answer (the id that ShowModal returns).
template <class T>
class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>> {
public:
    explicit ExpectDialog(std::function<int(T*)> inspect) : m_inspect(std::move(inspect)) {}

protected:
    int OnInvoked(T* dialog) const override { return m_inspect(dialog); }

private:
    std::function<int(T*)> m_inspect;
};

// A message box with this caption, message and icon, answered with `answer` (wxID_OK, wxID_CANCEL, ...).
// `parent`, when given, is the expected parent window; it must be shown, because the toolkit replaces a
// hidden parent, and a missing one, by the active window.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    ExpectMessage(const wxString& caption, const wxString& message, long icon, int answer, wxWindow* parent = nullptr)
        : m_caption(caption), m_message(message), m_icon(icon), m_answer(answer), m_parent(parent)
    {
    }

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetCaption(), m_caption);
        EXPECT_EQ(dialog->GetMessage(), m_message);
        EXPECT_EQ(dialog->GetMessageDialogStyle() & wxICON_MASK, m_icon) << "message " << m_message.utf8_string();
        if (m_parent != nullptr) {
            EXPECT_EQ(dialog->GetParent(), m_parent) << "message " << m_message.utf8_string();
        }
        return m_answer;
    }

private:
    wxString m_caption;
    wxString m_message;
    long m_icon;
    int m_answer;
    wxWindow* m_parent;
};
