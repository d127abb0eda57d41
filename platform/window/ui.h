// The window layer the program is written against: application, form, label, button, message box.
// The classes here hold what a window is (its description, controls and handlers); a backend
// (fltk/ or win32/) turns them into native windows when the application runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// One control of a stored window description. Geometry is in pixels at 96 dpi, relative
// to the window's client area.
struct ControlDescription {
    std::string_view name;
    std::string_view class_name;  // "TLabel" or "TButton"
    int left, top, width, height;
    std::string_view caption;
    int tab_order = -1;           // buttons only
    std::string_view on_click{};  // the name of a published handler, or empty
    int tag = 0;                  // the program's own number for the control, which it reads back (Tag)
};

// The font a description is stored with, and what it measured when it was stored.
struct FontDescription {
    std::string_view face;
    int height;           // negative: character height in pixels at pixels_per_inch
    int pixels_per_inch;  // the dpi the description's geometry was stored for
    int text_height;      // the font's text height at that dpi; geometry scales by its ratio
};

// The classic Windows dialog font, 8 pt "MS Sans Serif": 13 px of text at 96 dpi.
inline constexpr FontDescription classic_dialog_font = {"MS Sans Serif", -11, 96, 13};
// clBtnFace, the face colour of classic dialogs and their buttons, as 0xRRGGBB.
inline constexpr unsigned classic_face_rgb = 0xF0F0F0;

// The outer frame of a classic Windows window at 96 dpi, which a stored window size includes:
// 4 px borders and a 19 px caption. The client area is what remains.
inline constexpr int classic_border_width = 4;
inline constexpr int classic_caption_height = 19;
// How far a second window steps down and right from where another of the program's stands.
inline constexpr int cascade_step = classic_border_width + classic_caption_height;

// A stored window description: the window itself and its controls in creation order.
struct FormDescription {
    std::string_view name;
    std::string_view class_name;
    int left, top, width, height;  // outer frame, in screen coordinates at 96 dpi
    std::string_view caption;
    FontDescription font = classic_dialog_font;
    unsigned color_rgb = classic_face_rgb;  // the face colour; the classic one is the desktop's, on every backend
    std::span<const ControlDescription> controls;
};

class TControl : public TObject {
public:
    const std::string& Name() const { return m_name; }
    const std::string& Caption() const { return m_caption; }
    // Stored geometry, at 96 dpi.
    int Left() const { return m_left; }
    int Top() const { return m_top; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Tag() const { return m_tag; }

protected:
    explicit TControl(const ControlDescription& description);

private:
    std::string m_name, m_caption;
    int m_left, m_top, m_width, m_height, m_tag;
};

// A static text; sized to its text by the backend, the stored size is a hint.
class TLabel : public TControl {
public:
    explicit TLabel(const ControlDescription& description) : TControl(description) {}
};

class TButton : public TControl {
public:
    explicit TButton(const ControlDescription& description) : TControl(description) {}
    int TabOrder() const { return m_tab_order; }
    // Runs the click handler, as a press of the button does.
    void Click();

private:
    friend class TForm;
    int m_tab_order = -1;
    TNotifyEvent m_on_click;
};

class TForm : public TObject {
public:
    ~TForm() override;
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    const FormDescription& Description() const { return *m_description; }
    // The controls, in creation order.
    const std::vector<std::unique_ptr<TControl>>& Controls() const { return m_controls; }
    // The buttons, sorted by their TabOrder().
    std::vector<TButton*> TabOrderList() const;

protected:
    TForm() = default;

    // A member the description may bind to by name, as a published field of the form.
    struct PublishedField {
        std::string_view name;
        std::variant<TLabel**, TButton**> slot;
    };
    // A handler the description may bind a click to by name.
    struct PublishedMethod {
        std::string_view name;
        TNotifyEvent handler;
    };

    // Creates the controls of description, stores each in the field of its name and binds
    // each click to the handler of its name. A name on either side without its counterpart, a
    // class that does not match, or a button without a tab order of its own throws
    // std::logic_error: the window cannot be built.
    void Load(const FormDescription& description, std::span<const PublishedField> fields,
              std::span<const PublishedMethod> methods);

    template <class Form>
    TNotifyEvent Method(void (Form::*handler)(TObject*))
    {
        return [form = static_cast<Form*>(this), handler](TObject* sender) { (form->*handler)(sender); };
    }

private:
    const FormDescription* m_description = nullptr;
    std::vector<std::unique_ptr<TControl>> m_controls;
};

class TApplication : public TObject {
public:
    void Initialize();
    // Initialize, after the command line is acted on (platform/startup.h): a folder named
    // there becomes the current one. A folder without Data gets a notice, once.
    void Initialize(int argc, char* argv[]);
    // Creates the form and stores it in slot; the first form created is the main form.
    template <class Form>
    void CreateForm(Form*& slot)
    {
        slot = static_cast<Form*>(adopt([] { return std::unique_ptr<TForm>(new Form); }));
    }
    // Shows the main form and dispatches events until it closes.
    void Run();
    // The executable's file name without its folder, cut at its first dot, every character
    // after the first in lower case.
    std::string Title() const;
    // A window's title for its caption: the caption, or, where the command line named the
    // folder to work in, that folder's name before it, so that two windows are told apart.
    std::string WindowTitle(std::string_view caption) const;
    TForm* MainForm() const { return m_forms.empty() ? nullptr : m_forms.front().get(); }
    // Runs work on a thread of its own while the windows go on painting and answering screen
    // readers, with the busy cursor, and returns what it returns. A button pressed meanwhile is
    // clicked once work and the handler that ran it are done, as a click queued behind a
    // blocking copy would be; one that a message box comes before goes, as it would.
    template <class Work>
    auto RunAside(Work work) -> decltype(work())
    {
        std::optional<decltype(work())> result;
        run_aside([&] { result.emplace(work()); });
        return std::move(*result);
    }

private:
    void run_aside(const std::function<void()>& work);
    // Runs make; a window that cannot be built ends the program with a message.
    TForm* adopt(std::unique_ptr<TForm> (*make)());

    std::vector<std::unique_ptr<TForm>> m_forms;
    std::string m_folder_name;  // the folder the command line named; empty: none
};

extern TApplication Application;

// A plain modal message box: the text, one OK button, no icon, centred on the screen, titled
// with the application's title. Returns when the user dismisses it.
void ShowMessage(const std::string& text);

namespace platform {

// value, stored for a text height of stored_text_height, at a text height of text_height;
// rounded to the nearest pixel, as Windows' MulDiv does.
int scale(int value, int text_height, int stored_text_height);

}  // namespace platform
