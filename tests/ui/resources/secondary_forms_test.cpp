// The secondary windows' generated pages (about, book library, effects chain) built on plain
// widgets, as the window shell and the style editor build them: the names their windows reach,
// the frames and sizes, the texts of the text step in their own contexts, and what a link on the
// book library's page may do.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "support/desktop_widgets.h"
#include "support/shipped_catalogue.h"
#include "ui_about_window.h"
#include "ui_book_library_window.h"
#include "ui_vst_window.h"
#include "vantoli/ui/widgets/safe_text_browser.h"

namespace vantoli {
namespace {

// Runs the generated page classes on bare widgets and reads their public members and geometry
// back. Page fills its host during construction, so a test that wants translated texts must have
// the catalogue installed before it makes one. lay_out has to come before checks of where the
// children lie, since they have no settled geometry until the page is shown and its layout has
// run; checks of texts and properties can do without it. dark_background affects the look of a
// screenshot and nothing that is compared.
template <class Form>
struct Page {
    // host is declared before form and so exists when setupUi parents its widgets to it. The
    // widgets are deleted with host; form holds plain pointers to them, which are good just as
    // long as the Page lives.
    Page() { form.setupUi(&host); }
    QWidget host;
    Form form;
};

// The page laid out at its own size, as a window shows it.
template <class Form>
void lay_out(Page<Form>& p) {
    // Showing queues events; they are delivered next so that styles and sizes settle, and
    // activate() then redoes the layout at once if something is still outstanding. The page must
    // have a layout, as its pointer is not tested.
    p.host.show();
    QApplication::processEvents();
    p.host.layout()->activate();
}

// The pages' light texts are made for the windows' dark background, which the style gives them.
void dark_background(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

TEST(SecondaryForms, EachPageNamesAnUnnamedHostOnlyAndHasAFixedSize) {
    // The three generated classes share no base, so each is wrapped in a function taking a widget.
    // The form object inside is a temporary that dies at once; the widgets it made stay, owned by
    // the host.
    struct Row {
        std::function<void(QWidget*)> setup;
        const char* name;
        QSize size;
    };
    const Row rows[] = {
        {[](QWidget* w) { Ui_AboutForm().setupUi(w); }, "AboutForm", {525, 440}},
        {[](QWidget* w) { Ui_BookLibraryWindow().setupUi(w); }, "BookLibraryWindow", {870, 640}},
        {[](QWidget* w) { Ui_HostlingsWindow().setupUi(w); }, "HostlingsWindow", {540, 540}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget unnamed;
        r.setup(&unnamed);
        // setupUi sets the object name only when it is empty: that gives the page's own name here,
        // and leaves preview alone in the second half, where the host was named beforehand.
        EXPECT_EQ(unnamed.objectName(), r.name);
        EXPECT_EQ(unnamed.size(), r.size);
        EXPECT_EQ(unnamed.minimumSize(), r.size);
        EXPECT_EQ(unnamed.maximumSize(), r.size);
        // Asked to grow, as the shell's Expanding policy would, the page stays at its size.
        unnamed.resize(r.size * 2);
        // Equal minimum and maximum make resize() clamp: 525 x 440 doubled asks for 1050 x 880 and
        // comes back as 525 x 440.
        EXPECT_EQ(unnamed.size(), r.size);
        QWidget named;
        named.setObjectName("preview");
        r.setup(&named);
        EXPECT_EQ(named.objectName(), "preview");
    }
}

TEST(AboutForm, ShowsTheLogoThePlaceholderLinesAndTheGridInItsOrder) {
    Page<Ui_AboutForm> p;
    dark_background(&p.host);
    lay_out(p);
    Ui_AboutForm& f = p.form;
    EXPECT_EQ(p.host.windowTitle(), "About");
    EXPECT_FALSE(p.host.windowIcon().pixmap(16, 16).isNull());
    EXPECT_EQ(p.host.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(p.host.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The wordmark from the resource tree, scaled into its 230 x 52.
    EXPECT_TRUE(f.label_app_name->text().isEmpty());
    EXPECT_FALSE(f.label_app_name->pixmap().isNull());
    EXPECT_TRUE(f.label_app_name->hasScaledContents());
    EXPECT_EQ(f.label_app_name->size(), QSize(230, 52));

    EXPECT_EQ(f.label_version->text(), "Version: 0.0.1");
    EXPECT_EQ(f.label_build->text(), "Build: 2026-02-14");
    EXPECT_TRUE(f.label_version->styleSheet().startsWith("color: rgb(200, 200, 200);"));
    EXPECT_TRUE(f.label_version->styleSheet().contains("10pt \"Tahoma\""));
    EXPECT_EQ(f.label_site_caption->text(), "Links:");
    EXPECT_EQ(f.label_license_caption->text(), "License:");
    EXPECT_EQ(f.label_author_caption->text(), "Author:");
    EXPECT_TRUE(f.label_description->text().contains("An audiobook player."));
    EXPECT_TRUE(f.label_description_2->text().contains("VST2 plugins support."));
    EXPECT_TRUE(f.label_description_3->text().contains("Huge thanks to the Dunvik team"));
    EXPECT_TRUE(f.label_description_3->text().contains(
        "for helping with the design, testing, and always being there to support the project."));

    // Three links, each an http(s) address, opened by the label itself.
    const QString links = f.label_site_value->text();
    EXPECT_EQ(links.count("<a href=\"https://"), 3);
    EXPECT_EQ(links.count("font-weight:700; text-decoration: underline; color:#ffffff;"), 3);
    // These links are fixed text of the page, so the label may open them itself; the book
    // library's link label, filled from a catalogue, must not.
    EXPECT_TRUE(f.label_site_value->openExternalLinks());
    EXPECT_EQ(f.label_site_value->textFormat(), Qt::RichText);

    // Rows top to bottom: author, links, licence, although the licence value is made first.
    EXPECT_LT(f.label_author_value->y(), f.label_site_value->y());
    EXPECT_LT(f.label_site_value->y(), f.label_license_value->y());
    EXPECT_EQ(f.label_license_caption->y(), f.label_license_value->y());
    // The minimum height prevails over the lower maximum.
    EXPECT_EQ(f.label_description_3->height(), 64);
    EXPECT_LT(f.label_app_name->y(), f.line_1->y());
    EXPECT_LT(f.line_1->y(), f.label_description->y());
    EXPECT_LT(f.line_2->y(), f.label_author_value->y());
    EXPECT_LT(f.label_license_value->y(), f.label_description_3->y());
    EXPECT_LE(f.label_description_3->geometry().bottom(), p.host.height());
    EXPECT_FALSE(test::save_screenshot(&p.host, "page_about").isEmpty());
}

TEST(BookLibraryForm, HasEveryWidgetItsWindowReachesAndStartsEmpty) {
    Page<Ui_BookLibraryWindow> p;
    lay_out(p);
    Ui_BookLibraryWindow& f = p.form;
    // Found by object name among all descendants of the host, and asserted before use since a
    // missing name gives null. The _title captions are empty like the value labels: the page
    // brings no text for either.
    const char* labels[] = {"label_book_title", "label_cover", "label_author_title", "label_genres_title",
                            "label_chapters_title", "label_reader_title", "label_duration_title",
                            "label_annotation_author_title", "label_cover_artist_title", "label_sound_title",
                            "label_page_title", "label_author", "label_genres", "label_chapter_count",
                            "label_reader", "label_duration", "label_annotation_author", "label_cover_artist",
                            "label_sound", "label_page_url"};
    for (const char* name : labels) {
        SCOPED_TRACE(name);
        auto* l = p.host.findChild<QLabel*>(name);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->text().isEmpty());
    }
    ASSERT_NE(p.host.findChild<QComboBox*>("comboBox_mode"), nullptr);
    EXPECT_EQ(f.comboBox_mode->count(), 0);
    EXPECT_EQ(f.lineEdit_search->placeholderText(), QString::fromUtf8("Search\u2026"));
    EXPECT_EQ(f.treeWidget->columnCount(), 1);
    EXPECT_TRUE(f.treeWidget->isHeaderHidden());
    EXPECT_EQ(f.treeWidget->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(f.treeWidget->width(), 300);
    EXPECT_EQ(f.comboBox_mode->width() + f.horizontalLayout->spacing() + f.lineEdit_search->width(), 300);
    EXPECT_EQ(f.pushButton_add_current->text(), "Add to current playlist");
    EXPECT_EQ(f.pushButton_add_new->text(), "Add to new playlist");
    EXPECT_EQ(f.pushButton_download_new->text(), "Download to new playlist");
    EXPECT_EQ(f.checkBox_close_on_add->text(), "Close on add");
    EXPECT_TRUE(f.checkBox_close_on_add->isChecked());
    for (QPushButton* b : {f.pushButton_add_current, f.pushButton_add_new, f.pushButton_download_new}) {
        EXPECT_TRUE(b->isEnabled());
        EXPECT_EQ(b->height(), 22);
    }
    // The cover sits centred between its two spacers, at its fixed size.
    EXPECT_EQ(f.label_cover->size(), QSize(147, 200));
    // center() rounds to whole pixels and the two spacers may share an odd remainder unevenly, so
    // a shift of one pixel is allowed.
    const int cover_mid = f.label_cover->geometry().center().x();
    const QRect row = f.horizontalLayout_2->geometry();
    EXPECT_LE(std::abs(cover_mid - row.center().x()), 1);
    // The detail grid's labels belong to its widget; the description takes the height left over.
    EXPECT_EQ(f.label_author->parentWidget(), f.widget);
    EXPECT_GT(f.textBrowser_desc->height(), 200);
    EXPECT_LE(f.pushButton_add_current->geometry().bottom(), p.host.height());
}

// Catalogue text is outside input: the page's link label and description open nothing by
// themselves and the description loads no resource it names; its window hands links on to the one
// opener of http(s) addresses.
TEST(BookLibraryForm, LinksFromTheCatalogueOpenNothingByThemselves) {
    Page<Ui_BookLibraryWindow> p;
    Ui_BookLibraryWindow& f = p.form;
    EXPECT_NE(qobject_cast<SafeTextBrowser*>(f.textBrowser_desc), nullptr);
    EXPECT_FALSE(f.textBrowser_desc->openExternalLinks());
    // openExternalLinks alone is not enough: with openLinks on, a click would still make the
    // browser navigate to the address itself.
    EXPECT_FALSE(f.textBrowser_desc->openLinks());
    EXPECT_FALSE(f.label_page_url->openExternalLinks());
    EXPECT_EQ(f.label_page_url->textFormat(), Qt::RichText);
    EXPECT_TRUE(f.label_page_url->wordWrap());

    QList<QUrl> opened;
    // The opener outlasts this call and writes to a local list, so it must be taken out before the
    // test returns. The checks up to the reset are EXPECTs, which do not leave the function early.
    set_web_link_opener([&opened](const QUrl& u) {
        opened << u;
        return true;
    });
    // Both the image and the link point at local files. /dev/zero has no end, so an attempt to
    // load it would not go unnoticed. The plain text is tested by its start, as the image leaves a
    // placeholder character behind the word.
    f.textBrowser_desc->setHtml("<p>text<img src=\"/dev/zero\"><a href=\"file:///etc/passwd\">x</a></p>");
    EXPECT_FALSE(f.textBrowser_desc->source().isValid());
    EXPECT_TRUE(f.textBrowser_desc->toPlainText().startsWith("text"));
    f.label_page_url->setText("<a href=\"smb://host/share\">page</a>");
    // Emits the signal by hand in place of a click. The page alone has nothing connected that
    // would pass the address on, so the recorder stays empty; handing links over is left to the
    // window.
    Q_EMIT f.label_page_url->linkActivated("smb://host/share");
    EXPECT_TRUE(opened.isEmpty());
    set_web_link_opener(nullptr);
    lay_out(p);
    f.label_book_title->setText("A book title");
    f.textBrowser_desc->setPlainText("A description of the book from the catalogue.");
    EXPECT_FALSE(test::save_screenshot(&p.host, "page_book_library").isEmpty());
}

TEST(EffectsChainForm, TwoTablesUnderTheirCaptionsAndTheButtonRow) {
    Page<Ui_HostlingsWindow> p;
    lay_out(p);
    Ui_HostlingsWindow& f = p.form;
    EXPECT_EQ(p.host.windowTitle(), "VST2 CHAIN");
    EXPECT_EQ(p.host.windowModality(), Qt::NonModal);
    EXPECT_EQ(f.label_2->text(), "INSTALLED PLUGINS:");
    EXPECT_EQ(f.label->text(), "CHAIN PLUGINS:");
    EXPECT_EQ(f.button_rescan_vst->text(), "RESCAN");
    EXPECT_TRUE(f.labelScanStatus->text().isEmpty());

    // What differs between the two tables; the rest of the loop holds for both. Their widths, 220
    // and 315, leave 5 of the page's 540 pixels over.
    struct Table {
        QTableWidget* t;
        int width;
        QAbstractItemView::SelectionMode mode;
    };
    for (const Table& t : {Table{f.table_widget_plugins, 220, QAbstractItemView::ExtendedSelection},
                           Table{f.table_widget_processes, 315, QAbstractItemView::NoSelection}}) {
        SCOPED_TRACE(t.t->objectName().toStdString());
        EXPECT_EQ(t.t->columnCount(), 1);
        EXPECT_EQ(t.t->rowCount(), 0);
        EXPECT_TRUE(t.t->horizontalHeader()->isHidden());
        EXPECT_TRUE(t.t->verticalHeader()->isHidden());
        ASSERT_NE(t.t->horizontalHeaderItem(0), nullptr);
        EXPECT_EQ(t.t->horizontalHeaderItem(0)->text(), "NAME");
        EXPECT_EQ(t.t->width(), t.width);
        EXPECT_EQ(t.t->selectionMode(), t.mode);
        EXPECT_EQ(t.t->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(t.t->editTriggers(), QAbstractItemView::NoEditTriggers);
        EXPECT_FALSE(t.t->showGrid());
        EXPECT_EQ(t.t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_TRUE(t.t->horizontalHeader()->stretchLastSection());
        EXPECT_EQ(t.t->verticalHeader()->defaultSectionSize(), 10);
    }
    // Each caption stands centred over its table: both rows fill the page's 540 pixels alike.
    EXPECT_EQ(f.label_2->x(), f.table_widget_plugins->x());
    EXPECT_EQ(f.label->x(), f.table_widget_processes->x());
    EXPECT_EQ(f.label->geometry().right(), f.table_widget_processes->geometry().right());

    // One row per picture button. With no text on the button the tip is what explains it; icon
    // labels the trace of a failure, and enabled is the state right after setupUi, where the add
    // button starts out disabled.
    struct Button {
        QPushButton* b;
        const char* tip;
        const char* icon;
        bool enabled;
    };
    const Button buttons[] = {
        {f.button_add_vst, "Open plugin from disk", "add_normal", false},
        {f.button_remove_selected_vst, "Remove selected plugin", "remove_base_normal", true},
        {f.button_vst_up_in_chain, "move up selected plugin", "up_normal", true},
        {f.button_vst_down_in_chain, "move down selected plugin", "down_normal", true},
        {f.button_remove_all_vst, "Clear plugin chain", "clear_normal", true},
    };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.icon);
        EXPECT_EQ(b.b->toolTip(), b.tip);
        EXPECT_TRUE(b.b->text().isEmpty());
        EXPECT_FALSE(b.b->icon().pixmap(16, 16).isNull());
        EXPECT_EQ(b.b->isEnabled(), b.enabled);
        EXPECT_EQ(b.b->size(), QSize(22, 22));
        EXPECT_FALSE(b.b->isDefault());
        EXPECT_TRUE(b.b->isFlat());
    }
    EXPECT_FALSE(f.button_rescan_vst->isDefault());
    // At least 70 px, and wide enough for its caption in any language.
    EXPECT_EQ(f.button_rescan_vst->height(), 22);
    // Whichever is larger sets the bound: a caption whose hint is 58 still needs 70 pixels, one
    // whose hint is 95 needs 95.
    EXPECT_GE(f.button_rescan_vst->width(), std::max(70, f.button_rescan_vst->sizeHint().width()));
    EXPECT_EQ(f.widget_2->geometry().right(), f.table_widget_processes->geometry().right() + 1);
    // Rows must exist before items are set, since setItem() has no effect outside the table's
    // range. The table takes ownership of the items.
    f.table_widget_plugins->setRowCount(2);
    f.table_widget_plugins->setItem(0, 0, new QTableWidgetItem("Reverb"));
    f.table_widget_plugins->setItem(1, 0, new QTableWidgetItem("Compressor"));
    f.labelScanStatus->setText("2 plugins found");
    EXPECT_FALSE(test::save_screenshot(&p.host, "page_effects_chain").isEmpty());
}

// Each page's texts in Russian, from the catalogue the program ships, in the page's own context.
TEST(SecondaryForms, TheTextStepTranslatesEachPageInItsOwnContext) {
    // Order matters: setupUi takes its texts from whichever translators are installed when it
    // runs, so the catalogue has to be in place before the pages are built.
    test::ShippedCatalogue catalogue;
    ASSERT_TRUE(catalogue.installed());
    Page<Ui_AboutForm> about;
    Page<Ui_BookLibraryWindow> library;
    Page<Ui_HostlingsWindow> chain;
    // Taken out before the texts are read. They stay Russian, as a plain host does not call
    // retranslateUi when the language changes.
    catalogue.remove();
    EXPECT_EQ(about.host.windowTitle(), QString::fromUtf8("О программе"));
    EXPECT_EQ(about.form.label_author_caption->text(), QString::fromUtf8("Автор:"));
    EXPECT_EQ(library.form.pushButton_add_new->text(), QString::fromUtf8("Добавить в новый плейлист"));
    EXPECT_EQ(library.form.checkBox_close_on_add->text(), QString::fromUtf8("Закрыть после добавления"));
    EXPECT_EQ(chain.form.button_rescan_vst->text(), QString::fromUtf8("ОБНОВИТЬ"));
    EXPECT_EQ(chain.form.button_remove_all_vst->toolTip(), QString::fromUtf8("Очистить цепочку плагинов"));
    dark_background(&about.host);
    lay_out(about);
    EXPECT_FALSE(test::save_screenshot(&about.host, "page_about_ru").isEmpty());
}

}  // namespace
}  // namespace vantoli
