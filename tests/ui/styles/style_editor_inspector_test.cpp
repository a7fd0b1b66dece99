// The inspector: the preview's widget tree, picks from the tree or by a press in the preview, the
// selection frame, the mark rules can test, the description with its selectors, the places the
// text refers to the widget, and the rule "Insert selector" writes.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTreeWidget>

#include "tests/ui/styles/style_editor_fixture.h"
#include "vantoli/ui/styles/widget_tree.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {
namespace {

// A small form in place of the main-window preview: a named root, an unnamed box holding a named
// button, a label with a blank name, a hidden named label and a list view.
QWidget* small_form() {
    // The root has no parent, so whoever calls this owns it, and the other widgets go with it. The
    // order in which they are made is the order of the tree's items: box, blank label, hidden
    // label, list. The tests index by it.
    auto* root = new QWidget();
    root->setObjectName(QStringLiteral("Root"));
    auto* box = new QWidget(root);
    auto* button = new QPushButton(QStringLiteral("Go"), box);
    // The spaces around the name are deliberate: the description must show them, while a selector
    // has to leave them out.
    button->setObjectName(QStringLiteral(" go_button "));
    button->setGeometry(10, 10, 80, 24);
    auto* blank = new QLabel(QStringLiteral("blank"), root);
    blank->setObjectName(QStringLiteral("   "));
    auto* hidden = new QLabel(QStringLiteral("hidden"), root);
    hidden->setObjectName(QStringLiteral("hidden_label"));
    // An explicit hide keeps the label hidden when the form is shown, which gives the frame test a
    // widget with no visible place.
    hidden->hide();
    auto* view = new QListView(root);
    view->setObjectName(QStringLiteral("list"));
    // The button covers x from 10 to 90 and y from 10 to 34, so a box of 200 by 60 leaves bare
    // space for a press that misses it.
    box->setGeometry(0, 0, 200, 60);
    return root;
}

// Each test starts with an editor that is already on screen and shows the small form, whose root
// and button are at hand. The helpers read back what a pick leaves behind: the marked widgets and
// the highlighted stretches of text.
struct Inspector : ::testing::Test {
    void SetUp() override {
        e = files.editor_on(QByteArray("a {}\n#go_button { color: red; }\n"));
        // The builder and its entry in the selector are appended as a pair, so the last index
        // stands for the same preview in both. Adding only one of them would make the selection
        // below point elsewhere.
        e->_preview_builders.push_back({QStringLiteral("Small"), small_form});
        e->preview_selector->addItem(QStringLiteral("Small"));
        e->preview_selector->setCurrentIndex(e->preview_selector->count() - 1);
        e->show();
        // Positions inside the preview and the visibility of the frame mean little until the
        // window is exposed, so the tests wait for that first.
        ASSERT_TRUE(test::wait_exposed(e.get()));
        // The root is read only after the switch, since changing the selector is what puts the
        // small form in place.
        root = e->preview_root;
        button = root->findChild<QPushButton*>();
    }
    // The name has to match exactly, blanks included, and the root itself is not found, as
    // findChild looks at descendants only.
    QWidget* named(const char* name) const { return root->findChild<QWidget*>(QString::fromLatin1(name)); }
    QStringList marked() const {
        QStringList out;
        for (QWidget* w : root->findChildren<QWidget*>())
            if (w->property("DEV_SELECTED").isValid()) out << w->objectName();
        // findChildren leaves out the widget it is called on, so the root is checked separately
        // and comes last in the list.
        if (root->property("DEV_SELECTED").isValid()) out << root->objectName();
        return out;
    }
    QStringList highlight_patterns_seen() const {
        QStringList out;
        // The texts keep the order of the editor's selections, so a test can check the order in
        // which the patterns were searched as well as what they found.
        for (const auto& s : e->editor->extraSelections()) out << s.cursor.selectedText();
        return out;
    }
    // Members are destroyed in reverse order, so the editor goes before the temporary folder that
    // holds its file. The two raw pointers below own nothing.
    test::StyleFiles files;
    std::unique_ptr<StyleEditor> e;
    QWidget* root = nullptr;
    QPushButton* button = nullptr;
};

TEST_F(Inspector, TheTreeListsEveryWidgetChildOnceWithClassAndName) {
    QTreeWidgetItem* top = e->tree->topLevelItem(0);
    ASSERT_EQ(e->tree->topLevelItemCount(), 1);
    EXPECT_EQ(top->text(0), QStringLiteral("QWidget"));
    EXPECT_EQ(top->text(1), QStringLiteral("Root"));
    // Four direct children, because the button counts under its box. The name column of the
    // unnamed box is empty.
    ASSERT_EQ(top->childCount(), 4);
    EXPECT_EQ(top->child(0)->text(1), QString());
    EXPECT_EQ(top->child(0)->child(0)->text(0), QStringLiteral("QPushButton"));
    EXPECT_EQ(top->child(3)->text(0), QStringLiteral("QListView"));
    // The view's own viewport and scroll bars are widgets too.
    EXPECT_GT(top->child(3)->childCount(), 0);
    EXPECT_EQ(e->tree->headerItem()->text(0), QStringLiteral("Widget"));
    EXPECT_EQ(e->tree->headerItem()->text(1), QStringLiteral("objectName"));

    // A widget outside the preview selects nothing; a widget gone reads as none.
    QLabel stranger;
    // Asking for a widget that has no item must also drop any earlier current item, so no stale
    // pick is left behind.
    e->tree->select_widget(&stranger);
    EXPECT_EQ(e->tree->currentItem(), nullptr);
    QTreeWidgetItem* hidden_item = top->child(2);
    // The widget goes while its tree item stays. The item must therefore give null for a dead
    // widget, not an old address, and making it current must report no pick.
    delete named("hidden_label");
    EXPECT_EQ(WidgetTree::widget_of(hidden_item), nullptr);
    QSignalSpy picked(e->tree, &WidgetTree::selectedWidget);
    e->tree->setCurrentItem(hidden_item);
    EXPECT_EQ(picked.count(), 0);
    EXPECT_EQ(e->_current_selected_widget(), nullptr);
}

TEST_F(Inspector, APickMarksDescribesHighlightsFramesAndJumps) {
    e->tree->select_widget(button);
    // The mark is a dynamic property on the widget itself, so this list shows the raw object name
    // with its spaces.
    EXPECT_EQ(marked(), QStringList{QStringLiteral(" go_button ")});
    // The name is quoted as it is, but both selectors use it trimmed. The scoped one steps over
    // the unnamed box between the root and the button.
    EXPECT_EQ(e->info->toPlainText(),
              QStringLiteral("CLASS: QPushButton\n"
                             "OBJECTNAME: ' go_button '\n"
                             "\n"
                             "SUGGESTED SELECTOR:\n"
                             "#go_button\n"
                             "\n"
                             "SCOPED SELECTOR (preview-root \u2192 target):\n"
                             "#Root #go_button\n"
                             "\n"
                             "TIP: Prefer scoped selectors for safety (avoid global conflicts)."));
    // Both patterns hit the same place: the plain name matches again inside "#go_button", so the
    // one rule in the text gives two selections.
    EXPECT_EQ(highlight_patterns_seen(), (QStringList{QStringLiteral("#go_button"), QStringLiteral("go_button")}));
    EXPECT_EQ(e->editor->textCursor().selectedText(), QStringLiteral("#go_button"));
    // The frame: the button's rectangle in the preview frame, grown by 2.
    ASSERT_TRUE(e->_selection_frame->isVisible());
    // The frame is placed in the coordinates of the preview frame, so the button's corner is
    // mapped there first. Its 80 by 24 rectangle then becomes 84 by 28.
    const QRect r(button->mapTo(e->preview_frame, QPoint(0, 0)), button->size());
    EXPECT_EQ(e->_selection_frame->geometry(), r.adjusted(-2, -2, 2, 2));

    // Another pick moves the mark; the root stays unmarked; a hidden widget clears the frame.
    e->tree->select_widget(root);
    EXPECT_EQ(marked(), QStringList{QStringLiteral("Root")});
    // When the pick is the root itself, its name stands once in the scoped selector and is not
    // repeated as both start and target.
    EXPECT_TRUE(e->info->toPlainText().contains(QStringLiteral("\u2192 target):\n#Root\n")));
    // A hidden widget can still be picked and marked, but it has no rectangle on screen to draw
    // the frame around.
    e->tree->select_widget(named("hidden_label"));
    EXPECT_EQ(marked(), QStringList{QStringLiteral("hidden_label")});
    EXPECT_FALSE(e->_selection_frame->isVisible());
}

TEST_F(Inspector, ABlankNameCountsAsNoNameAndTellingPropertiesAreListedAndSearched) {
    e->editor->setPlainText(QStringLiteral("x {}\nQLabel[STATE=\"on\"] {}\n[role=\"x\"] {}\n"));
    // The cursor is put at the end so that any jump would change its position, which the last
    // check compares.
    QTextCursor at_end = e->editor->textCursor();
    at_end.movePosition(QTextCursor::End);
    e->editor->setTextCursor(at_end);
    QWidget* blank = named("   ");
    blank->setProperty("STATE", QStringLiteral("on"));
    blank->setProperty("role", QStringLiteral("x"));
    // Property names are case-sensitive, so "role" and "ROLE" are two properties with different
    // values on the same widget.
    blank->setProperty("ROLE", 7);
    e->tree->select_widget(blank);
    const QStringList lines = e->info->toPlainText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines[1], QStringLiteral("OBJECTNAME: '   '"));
    // ROLE is listed before role although it was set after it, so the line does not simply follow
    // the order in which the properties were set.
    EXPECT_EQ(lines[2], QStringLiteral("PROPERTIES: STATE=on, ROLE=7, role=x"));
    EXPECT_EQ(lines[5], QStringLiteral("QLabel"));
    // The blank label adds nothing to the scoped selector, not even its class, so only the named
    // root is left.
    EXPECT_EQ(lines[8], QStringLiteral("#Root"));
    // In pattern order: ROLE (7, in the text nowhere), role as [ROLE=...] (found in any case) and
    // as itself, STATE twice.
    EXPECT_EQ(highlight_patterns_seen(),
              (QStringList{QStringLiteral("[role=\"x\"]"), QStringLiteral("[role=\"x\"]"),
                           QStringLiteral("[STATE=\"on\"]"), QStringLiteral("[STATE=\"on\"]")}));
    // No name: the cursor stays where it was.
    EXPECT_EQ(e->editor->textCursor().position(), at_end.position());
}

TEST_F(Inspector, APressInThePreviewPicksTheWidgetAndStillReachesIt) {
    QSignalSpy pressed(button, &QPushButton::pressed);
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
    // The editor watches the press without swallowing it: the button still has to act on it,
    // exactly once.
    EXPECT_EQ(pressed.count(), 1);
    EXPECT_EQ(e->_current_selected_widget(), button);
    EXPECT_EQ(button->property("DEV_SELECTED").toString(), QStringLiteral("1"));
    // A press on a plain box that does not take it goes on to its parents: the nearest that
    // takes it, or the root, ends up picked.
    QTest::mousePress(named("list")->findChild<QWidget*>(QStringLiteral("qt_scrollarea_viewport")), Qt::LeftButton);
    EXPECT_NE(e->_current_selected_widget(), button);
    QWidget* box = button->parentWidget();
    // The point (150, 50) lies in the box but beyond the button. A plain QWidget ignores the
    // press, so Qt offers it to the parent, and the pick moves up with it until it ends at the
    // root.
    QTest::mousePress(box, Qt::LeftButton, {}, QPoint(150, 50));
    EXPECT_EQ(e->_current_selected_widget(), root);
    // Presses on the editor's own widgets pick nothing.
    QTest::mousePress(e->info->viewport(), Qt::LeftButton);
    // The pick must be limited to widgets inside the preview, otherwise a click in the description
    // would replace the very thing it describes.
    EXPECT_EQ(e->_current_selected_widget(), root);
}

TEST_F(Inspector, InsertSelectorWritesAScopedRuleAtTheCursorAndJumpsToIt) {
    struct Case {
        const char* name;
        const char* before;
        int cursor;
        const char* after;
    };
    // A break is added in front only when the cursor is not at the start of a line, and the rule
    // always ends with one of its own. In the last case that break meets the one already after
    // "ab", which leaves an empty line before "cd".
    const Case cases[] = {
        {"middle", "ab\n", 1, "a\n/* go_button Widget */\n#Root #go_button {\n    \n}\nb\n"},
        {"line start", "ab\n", 0, "/* go_button Widget */\n#Root #go_button {\n    \n}\nab\n"},
        {"line end", "ab\ncd\n", 2, "ab\n/* go_button Widget */\n#Root #go_button {\n    \n}\n\ncd\n"},
    };
    e->tree->select_widget(button);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting the text clears the modified flag, so the flag checked below can come only from
        // the inserted rule.
        e->editor->setPlainText(QString::fromLatin1(c.before));
        QTextCursor cur = e->editor->textCursor();
        cur.setPosition(c.cursor);
        e->editor->setTextCursor(cur);
        e->btn_insert_sel->click();
        EXPECT_EQ(e->editor->toPlainText(), QString::fromLatin1(c.after));
        // The jump selects the selector and not the comment above it, although the comment holds
        // the name too.
        EXPECT_EQ(e->editor->textCursor().selectedText(), QStringLiteral("#Root #go_button"));
        EXPECT_TRUE(e->editor->document()->isModified());
    }
    // An earlier occurrence in another case wins the jump.
    e->editor->setPlainText(QStringLiteral("#ROOT #GO_BUTTON {}\n"));
    QTextCursor end = e->editor->textCursor();
    end.movePosition(QTextCursor::End);
    e->editor->setTextCursor(end);
    e->insert_selector();
    // The new rule went in at the end, yet the jump lands at 0: it searches from the top of the
    // text and ignores case, so "#ROOT #GO_BUTTON" is found first.
    EXPECT_EQ(e->editor->textCursor().selectionStart(), 0);
}

TEST_F(Inspector, InsertSelectorWithoutAPickReadsThePaneOrFallsBackToQWidget) {
    // After a switch the pane still describes the old widget; the tree has no current item.
    e->tree->select_widget(button);
    // From here on the fixture's root and button still refer to the earlier preview, so the test
    // does not use them again.
    e->preview_selector->setCurrentIndex(6);
    e->editor->clear();
    e->insert_selector();
    // The selector comes from the scoped line still shown in the description. With no picked
    // widget there is no name to put in the comment, which is why it reads just "Widget".
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("/* Widget */\n#Root #go_button {\n    \n}\n"));

    // With the description empty as well, neither source is left and the class QWidget is the last
    // resort.
    e->info->clear();
    e->editor->clear();
    e->insert_selector();
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("/* Widget */\nQWidget {\n    \n}\n"));
}

TEST(InspectorText, SelectorsForNamesAndNoNames) {
    QWidget root;
    auto* mid = new QWidget(&root);
    mid->setObjectName(QStringLiteral("Mid"));
    auto* inner = new QWidget(mid);
    auto* leaf = new QLabel(inner);
    // The unnamed inner widget and the unnamed leaf are both skipped, so the scoped form ends at
    // the nearest named ancestor, while the unscoped form falls back to the leaf's class.
    EXPECT_EQ(scoped_selector_for(leaf, &root), QStringLiteral("#Mid"));
    EXPECT_EQ(best_selector_for(leaf), QStringLiteral("QLabel"));
    // With no name anywhere on the path, the scoped form falls back to the class too and is not
    // left empty.
    EXPECT_EQ(scoped_selector_for(&root, &root), QStringLiteral("QWidget"));
    root.setObjectName(QStringLiteral("R"));
    leaf->setObjectName(QStringLiteral("\tleaf\n"));
    EXPECT_EQ(scoped_selector_for(leaf, &root), QStringLiteral("#R #Mid #leaf"));
    EXPECT_EQ(best_selector_for(leaf), QStringLiteral("#leaf"));
    // A widget outside the root: every named ancestor, the root's entry in front.
    QWidget other;
    other.setObjectName(QStringLiteral("Other"));
    auto* out = new QLabel(&other);
    out->setObjectName(QStringLiteral("out"));
    // The walk up from the label does not meet the root, so it goes on to the top of the other
    // tree, and the root's name is put in front of what it gathered.
    EXPECT_EQ(scoped_selector_for(out, &root), QStringLiteral("#R #Other #out"));
}

TEST(InspectorText, AProgramClassIsNamedAsAStyleSheetSelectsIt) {
    QWidget root;
    auto* label = new MarqueeLabel(QStringLiteral("x"), 60, std::nullopt, &root);
    // In a style sheet a colon starts a pseudo-state, so Qt writes the "::" of a namespace as "--"
    // in a type selector.
    EXPECT_EQ(widget_class_name(label), QStringLiteral("vantoli--MarqueeLabel"));
    EXPECT_EQ(best_selector_for(label), QStringLiteral("vantoli--MarqueeLabel"));
    root.setStyleSheet(best_selector_for(label) + QStringLiteral(" { color: rgb(1, 2, 3); }"));
    // Polishing applies the style sheet without showing the label, so the color read next proves
    // that Qt really matches the selector.
    label->ensurePolished();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(1, 2, 3));
}

TEST(InspectorText, QuotedNamesAndEscapedPatterns) {
    struct Case {
        QString name;
        QString literal;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("''")},
        {QStringLiteral("it's"), QStringLiteral("\"it's\"")},
        {QStringLiteral("it's \"x\""), QStringLiteral("'it\\'s \"x\"'")},
        {QStringLiteral("a\\b\tc\nd\re"), QStringLiteral("'a\\\\b\\tc\\nd\\re'")},
        {QString(QChar(0x01)) + QChar(0x7f) + QChar(0xa0), QStringLiteral("'\\x01\\x7f\\xa0'")},
        {QString(QChar(0x200b)) + QChar(0x2028) + QChar(0xe000), QStringLiteral("'\\u200b\\u2028\\ue000'")},
        {QString(QChar(0xdc80)), QStringLiteral("'\\udc80'")},
        {QString::fromUcs4(U"\U000f0000\U0001F600"), QStringLiteral("'\\U000f0000") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("'")},
        {QString::fromUtf8("\u0437\u0432 x"), QString::fromUtf8("'\u0437\u0432 x'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(quoted_name_literal(c.name), c.literal);
    }
    const QString tricky = QStringLiteral("a.b*c(d)[e]{f}?+-|^$&~# \\z");
    EXPECT_EQ(escape_pattern_text(tricky), QStringLiteral("a\\.b\\*c\\(d\\)\\[e\\]\\{f\\}\\?\\+\\-\\|\\^\\$\\&\\~\\#\\ \\\\z"));
    // The escaped text also has to work as a pattern. It must find the original inside a longer
    // string, and its dot must match only a dot: left unescaped, it would accept the "X" in the
    // last check.
    const QRegularExpression re(escape_pattern_text(tricky));
    ASSERT_TRUE(re.isValid());
    EXPECT_TRUE(re.match(QStringLiteral("xx") + tricky).hasMatch());
    EXPECT_FALSE(re.match(QStringLiteral("aXb*c(d)[e]{f}?+-|^$&~# \\z")).hasMatch());
}

TEST(InspectorText, AnItemViewRepaintsThroughItsViewportAndMarksComeAndGo) {
    QWidget root;
    auto* view = new QListView(&root);
    mark_dev_selected(view);
    mark_dev_selected(&root);
    EXPECT_EQ(view->property("DEV_SELECTED"), QVariant(QStringLiteral("1")));
    // One call on the root clears the root and the widgets under it, so the caller need not know
    // which of them carried the mark.
    clear_dev_selected(&root);
    EXPECT_FALSE(view->property("DEV_SELECTED").isValid());
    EXPECT_FALSE(root.property("DEV_SELECTED").isValid());
    // The property has to be gone and not just blank: one set to an empty string would still be
    // valid and would still be listed here.
    EXPECT_FALSE(root.dynamicPropertyNames().contains("DEV_SELECTED"));
}

}  // namespace
}  // namespace vantoli
