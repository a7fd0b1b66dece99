// The style-sheet pane's colouring, read back from the document's laid-out formats as a listener
// sees them, one letter per character; and the marks and the jump the inspector uses.

#include "vantoli/ui/styles/qss_highlighter.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "tests/ui/styles/style_editor_fixture.h"

namespace vantoli {
namespace {

// C comment, S selector, P property, V value or string (one look), N number, U pseudo, . none.
QString coded_line(const QTextBlock& block) {
    QString codes(block.length() - 1, QLatin1Char('.'));
    for (const QTextLayout::FormatRange& r : block.layout()->formats()) {
        const QString fg = r.format.foreground().color().name();
        QChar code = QLatin1Char('?');
        if (fg == QLatin1String("#6a9955")) code = r.format.fontItalic() ? QLatin1Char('C') : QLatin1Char('?');
        else if (fg == QLatin1String("#d7ba7d")) code = r.format.fontWeight() == QFont::Bold ? QLatin1Char('S') : QLatin1Char('?');
        else if (fg == QLatin1String("#9cdcfe")) code = QLatin1Char('P');
        else if (fg == QLatin1String("#ce9178")) code = QLatin1Char('V');
        else if (fg == QLatin1String("#b5cea8")) code = QLatin1Char('N');
        else if (fg == QLatin1String("#c586c0")) code = QLatin1Char('U');
        for (int i = r.start; i < r.start + r.length && i < codes.size(); ++i) codes[i] = code;
    }
    return codes;
}

// The highlighter on a plain-text pane's document, as the editor has it (a document without a
// layout reports no changes, so nothing would be coloured).
struct ColouredDoc {
    explicit ColouredDoc(const QString& text) {
        highlighter = new QssHighlighter(pane.document());
        pane.setPlainText(text);
    }
    QString line(int n) const { return coded_line(doc().findBlockByNumber(n)); }
    int state(int n) const { return doc().findBlockByNumber(n).userState(); }
    QTextDocument& doc() const { return *pane.document(); }
    QPlainTextEdit pane;
    QssHighlighter* highlighter;
};

struct LineCase {
    const char* text;
    const char* codes;
    int state;
};

TEST(QssHighlighter, ColoursEachLineAsTheRulesLayThemLaterOverEarlierAndCommentsLast) {
    const LineCase cases[] = {
        // The property rule comes after the type and pseudo rules and takes the name and colon.
        {"QPushButton:hover {", "PPPPPPPPPPPPUUUUU..", 0},
        // A type name followed by another name is no selector.
        {"QWidget QLabel {", ".......SSSSSSS..", 0},
        {"    color: #000000;", "...PPPPPPP.VNNNNNN.", 0},
        {"    color: #ffffff;", "...PPPPPPPSVVVVVVV.", 0},
        {"border: 1px solid #333;", "PPPPPPP.NNNSSSSSS.VNNN.", 0},
        // Four hex digits are no colour, eight are.
        {"color: #abcd;", "PPPPPPSSSSSS.", 0},
        {"color: #aabbccdd;", "PPPPPPSVVVVVVVVV.", 0},
        {"rgba(255, 200, 0, 90)", "VVVVVNNNVVNNNVVNVVNNV", 0},
        {"/*/ x", "CCC..", 0},
        {"/* #fff 10px */", "CCCCCCCCCCCCCCC", 0},
        // A comment marker inside a string still opens a comment.
        {"\"/* x\" y", "VCCCCCCC", 1},
        {"'it''s'", "VVVVVVV", 0},
        // \w is a letter of any script.
        {"#a\u0437\u0432\u0435\u0440\u044c {", "SSSSSSS..", 0},
        // No word boundary between a Cyrillic letter and a digit: no number.
        {"\u0437\u0432\u0435\u0440\u044c10px;", "..........", 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ColouredDoc d(QString::fromUtf8(c.text));
        EXPECT_EQ(d.line(0), QString::fromLatin1(c.codes));
        EXPECT_EQ(d.state(0), c.state);
    }
}

TEST(QssHighlighter, ACommentOpenAtALineEndCarriesIntoTheNextLinesUntilItCloses) {
    ColouredDoc d(QStringLiteral("a /* b */ c /* d\n\ncolor: #fff;\ne */ f\ng {"));
    EXPECT_EQ(d.line(0), QStringLiteral("..CCCCCCC...CCCC"));
    EXPECT_EQ(d.state(0), 1);
    EXPECT_EQ(d.state(1), 1);  // the empty line stays inside
    EXPECT_EQ(d.line(2), QStringLiteral("CCCCCCCCCCCC"));
    EXPECT_EQ(d.line(3), QStringLiteral("CCCC.."));
    EXPECT_EQ(d.state(3), 0);
    EXPECT_EQ(d.line(4), QStringLiteral("S.."));

    // Typing the close on the first line re-colours the lines below it.
    QTextCursor c(d.doc().findBlockByNumber(0));
    c.movePosition(QTextCursor::EndOfBlock);
    c.insertText(QStringLiteral(" */"));
    EXPECT_EQ(d.state(0), 0);
    EXPECT_EQ(d.line(2), QStringLiteral("PPPPPPSVVVV."));
}

TEST(QssHighlighter, LongLinesAndManyCommentMarkersColourWithoutHanging) {
    QString long_line = QStringLiteral("QLabel { color: #fff; }").repeated(4400);  // over 100,000 characters
    const QString closed = QStringLiteral("/*/ ").repeated(25000);  // 50,000 markers, each comment closed
    const QString open = QStringLiteral("/* ").repeated(50000);
    ColouredDoc d(long_line + QLatin1Char('\n') + closed + QLatin1Char('\n') + open + QStringLiteral("\nx */ QLabel {"));
    EXPECT_EQ(d.line(0).left(9), QStringLiteral("SSSSSS..P"));
    EXPECT_EQ(d.line(1).left(8), QStringLiteral("CCC.CCC."));
    EXPECT_EQ(d.state(1), 0);
    EXPECT_EQ(d.state(2), 1);
    EXPECT_EQ(d.line(3), QStringLiteral("CCCCSSSSSSS.."));
    EXPECT_EQ(d.state(3), 0);
}

// ---- Marks and jump

QStringList marked_texts(const StyleEditor& e) {
    QStringList out;
    for (const QTextEdit::ExtraSelection& s : e.editor->extraSelections()) out << s.cursor.selectedText();
    return out;
}

TEST(StyleEditorHighlights, MarksEveryMatchIgnoringCaseSkippingEmptyAndFaultyPatterns) {
    test::StyleFiles files;
    auto e = files.editor_on(QByteArray("#Play { }\nQLabel#play {}\n#PLAY:hover {}\n"));
    // The document search without flags ignores letter case: the marks rely on it.
    EXPECT_FALSE(e->editor->document()->find(QRegularExpression(QStringLiteral("QLABEL")), 0).isNull());

    e->_set_editor_highlights({QStringLiteral("\\#play"), QString(), QStringLiteral("(unclosed"),
                               QStringLiteral("z*"), QStringLiteral("hover")});
    EXPECT_EQ(marked_texts(*e), (QStringList{QStringLiteral("#Play"), QStringLiteral("#play"), QStringLiteral("#PLAY"),
                                             QStringLiteral("hover")}));
    const QTextEdit::ExtraSelection first = e->editor->extraSelections().first();
    EXPECT_EQ(first.format.background().color(), QColor(255, 200, 0, 90));
    EXPECT_EQ(first.format.foreground().color(), QColor(0, 0, 0));
    // The cursor has not moved.
    EXPECT_EQ(e->editor->textCursor().position(), 0);

    e->_set_editor_highlights({});
    EXPECT_TRUE(e->editor->extraSelections().isEmpty());
}

TEST(StyleEditorHighlights, AWordBoundaryPatternFindsANameInAnyScript) {
    test::StyleFiles files;
    auto e = files.editor_on(QString::fromUtf8("#\u0437\u0432\u0435\u0440\u044c {}\n/* \u0437\u0432\u0435\u0440\u044c\u043a\u0430 */\n").toUtf8());
    e->_set_editor_highlights({QString::fromUtf8("\\b\u0437\u0432\u0435\u0440\u044c\\b")});
    EXPECT_EQ(marked_texts(*e), QStringList{QString::fromUtf8("\u0437\u0432\u0435\u0440\u044c")});
}

TEST(StyleEditorHighlights, TheJumpSelectsTheMatchNearestTheTopAndOtherwiseLeavesTheCursor) {
    test::StyleFiles files;
    auto e = files.editor_on(QByteArray("a {}\n#Btn {}\nb {}\n#btn {}\n"));
    QTextCursor c = e->editor->textCursor();
    c.setPosition(e->editor->document()->characterCount() - 1);
    e->editor->setTextCursor(c);
    e->_jump_to_first_match(QStringLiteral("\\#BTN"));
    EXPECT_EQ(e->editor->textCursor().selectedText(), QStringLiteral("#Btn"));
    EXPECT_EQ(e->editor->textCursor().selectionStart(), 5);

    e->_jump_to_first_match(QStringLiteral("\\#nothing"));
    e->_jump_to_first_match(QString());
    EXPECT_EQ(e->editor->textCursor().selectedText(), QStringLiteral("#Btn"));
    EXPECT_FALSE(e->editor->document()->isModified());
}

}  // namespace
}  // namespace vantoli
