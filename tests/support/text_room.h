#pragma once

// Whether every text of a shown window has the room to be read whole: each visible label,
// button, check box, combo box entry, tab, group box title, header section and menu is measured
// with its own font against the space its widget (and every widget around it) leaves for it, and
// the ink of a label's text against the background it is drawn on. For the desktop tests that
// walk the program's windows in each style and language.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace vantoli::test {

struct TextRoomFault {
    QString window;  // the name the walk gave the window
    QString widget;  // class and object names from the window down to the widget
    QString text;
    QString why;     // "needs 131 px, has 75 px", "ink contrast 1.4"
};

struct TextRoomOptions {
    // Widgets (by class name, e.g. "MarqueeLabel") whose text is elided or scrolled on purpose.
    QStringList elided_on_purpose{QStringLiteral("vantoli::MarqueeLabel")};
    // Single widgets of the window that shorten their text with an ellipsis on purpose.
    QList<const QWidget*> elided_widgets;
    // Check that the ink of labels and check boxes stands out from what is behind it.
    bool contrast = true;
    // Below this ratio (1 to 21) a text counts as unreadable.
    double min_contrast = 3.0;
};

// The faults of `window` (a top-level widget: window, dialog or menu), which must be shown and
// laid out. `name` labels the faults.
std::vector<TextRoomFault> text_room_faults(QWidget* window, const QString& name,
                                            const TextRoomOptions& options = TextRoomOptions());

// One line per fault, for a failure's message.
QString describe_text_room_faults(const std::vector<TextRoomFault>& faults);

}  // namespace vantoli::test
