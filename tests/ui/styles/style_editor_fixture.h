#pragma once

// A style editor over style files in a temporary folder: a built-in "default_style.qss" in its
// own folder (the template) and a user styles folder beside it. Qt's own file dialogs, so a test
// can answer them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "support/desktop_widgets.h"
#include "vantoli/ui/styles/style_editor.h"

namespace vantoli::test {

inline QByteArray read_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct StyleFiles {
    StyleFiles() {
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        EXPECT_TRUE(dir.isValid());
        QDir(dir.path()).mkpath(QStringLiteral("builtin"));
        QDir(dir.path()).mkpath(QStringLiteral("user"));
    }
    QString path(const QString& rel) const { return dir.path() + QLatin1Char('/') + rel; }
    QString default_path() const { return path(QStringLiteral("builtin/default_style.qss")); }
    QString user_dir() const { return path(QStringLiteral("user")); }

    // An editor on the default file, written first with `default_text` (none: no file).
    std::unique_ptr<StyleEditor> editor_on(const std::optional<QByteArray>& default_text) {
        if (default_text) write_bytes(default_path(), *default_text);
        return std::make_unique<StyleEditor>(default_path(), user_dir());
    }

    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/styleed-XXXXXX")};
};

// Types at the pane's end, as a listener's edit.
inline void type_text(StyleEditor& e, const QString& text) {
    QTextCursor c = e.editor->textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    e.editor->setTextCursor(c);
}

// Answers the next message box with its button whose text is `button` (none: Esc).
inline void answer_next_box(const QString& button, QString* seen_text = nullptr, QString* seen_default = nullptr) {
    with_next_message_box([button, seen_text, seen_default](QMessageBox* box) {
        if (seen_text) *seen_text = box->text();
        if (seen_default && box->defaultButton()) *seen_default = box->defaultButton()->text();
        if (button.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << button.toStdString();
    });
}

// Answers the next file dialog: records its folder and name field, then picks `typed` in `dir`
// (an empty `typed` cancels).
struct FileDialogSeen {
    QString directory;
    QString name;
    bool shown = false;
};
inline void answer_next_file_dialog(const QString& dir, const QString& typed, FileDialogSeen* seen = nullptr) {
    with_next_file_dialog([dir, typed, seen](QFileDialog* fd) {
        if (seen) {
            seen->shown = true;
            seen->directory = fd->directory().absolutePath();
            if (auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) seen->name = edit->text();
        }
        if (typed.isEmpty()) {
            fd->reject();
            return;
        }
        type_into_file_dialog(fd, dir, typed);
    });
}

}  // namespace vantoli::test
