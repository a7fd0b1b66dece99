/*
 * Builds the about page and works out which build is running. The free functions look for a
 * build-information file near the program, read its date and combine version, date and file times
 * into a token. The window's constructor fills in the version and build lines, adds the support
 * section, and then records every label's original look except the title's. Show, style and
 * palette events compare the text colour with the current tone, and a change of tone is always
 * computed from those recorded looks.
 */
#include "vantoli/ui/windows/about_window.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>
#include <sys/stat.h>

#include "about_support.h"
#include "vantoli/core/json_text.h"
#include "vantoli/ui/widgets/safe_text_browser.h"

namespace vantoli {

namespace {

// A path resolved to an absolute one, links followed where the file exists; empty for none.
QString resolved(const QString& path) {
    if (path.isEmpty()) return QString();
    const QFileInfo info(path);
    // canonicalFilePath is empty for a file that does not exist, which is why the absolute path is
    // the fallback.
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// The first argument is the program as it was invoked, so it may be relative or a link and can
// differ from the executable's own path. Callers pass it through resolved.
QString started_as() {
    const QStringList args = QCoreApplication::arguments();
    return args.isEmpty() ? QString() : args.first();
}

QString executable() { return QCoreApplication::applicationFilePath(); }

// The "build_date" of one file, trimmed; empty when the file gives none.
QString build_date_in(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    // A build-information file is a few bytes: a huge one is not read whole.
    if (f.size() > BUILD_INFO_MAX_BYTES) return QString();
    const QByteArray bytes = f.read(BUILD_INFO_MAX_BYTES);
    OrderedJson doc;
    try {
        doc = parse_json_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                              JsonSyntax::Standard);
    } catch (const std::exception&) {
        return QString();  // not JSON: the next candidate file may tell
    }
    if (!doc.is_object()) return QString();
    const auto it = doc.find("build_date");
    if (it == doc.end()) return QString();
    const OrderedJson& v = *it;
    QString text;
    // Values that say nothing count as no date: zero, false, null, an empty list or object. The
    // text stays empty and the caller moves on to its next candidate.
    switch (v.type()) {
    case OrderedJson::value_t::string: text = QString::fromStdString(v.get_ref<const std::string&>()); break;
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
        // A whole number as its digits, all of them.
        if (v != 0) text = QString::fromStdString(v.dump());
        break;
    case OrderedJson::value_t::number_float:
        // Seventeen significant digits are enough to identify any double exactly.
        if (v.get<double>() != 0) text = QString::number(v.get<double>(), 'g', 17);
        break;
    case OrderedJson::value_t::boolean:
        if (v.get<bool>()) text = QStringLiteral("true");
        break;
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object:
        if (!v.empty()) text = QString::fromStdString(v.dump());
        break;
    default: break;
    }
    // A string of blanks becomes empty here and is therefore treated as no date as well.
    return text.trimmed();
}

QString about_tr(const char* text) { return QCoreApplication::translate("AboutForm", text); }

const char* const kLabelStyle = "color: rgb(190, 190, 190); font: 9pt \"Tahoma\";";

// The page's links are white on the dark styles; on a light page they take this dark grey.
const QString LINK_ON_LIGHT = QStringLiteral("#1E1E1E");
const QString LOGO_ON_DARK = QStringLiteral(":/images/images/vantoli_logo_vector_hr.png");
const QString LOGO_ON_LIGHT = QStringLiteral(":/images/images/vantoli_logo_vector_hr_on_light.png");

// A style sheet's light greys (every channel 128 or more: the page's texts for a dark
// background) turned into dark greys of the same weight for a light one: the brightest text
// becomes the darkest. Other colours stay.
QString sheet_for_light(const QString& sheet) {
    // Matches only the rgb(r, g, b) form with whole numbers; hex colours and rgba() pass through
    // unchanged.
    static const QRegularExpression grey(QStringLiteral("rgb\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*\\)"));
    QString out;
    qsizetype from = 0;
    for (auto it = grey.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int r = m.captured(1).toInt(), g = m.captured(2).toInt(), b = m.captured(3).toInt();
        // Copies the stretch between the previous match and this one, so everything outside the
        // colours is kept as written; the tail is added on return.
        out += sheet.mid(from, m.capturedStart() - from);
        // The darkest channel decides. The selection background rgb(65, 95, 150) has a minimum of
        // 65 and stays as it is.
        if (std::min({r, g, b}) >= 128) {
            // Inverts the channel and strengthens it by a tenth, rounding to the nearest whole:
            // 190 gives 65 * 1.1 = 71.5 and so 72, 230 gives 28, and 255 gives 0.
            auto dark = [](int v) { return std::clamp(static_cast<int>((255 - v) * 1.1 + 0.5), 0, 255); };
            out += QStringLiteral("rgb(%1, %2, %3)").arg(dark(r)).arg(dark(g)).arg(dark(b));
        } else {
            out += m.captured(0);
        }
        from = m.capturedEnd();
    }
    return out + sheet.mid(from);
}

// The white of a link's span in the page's rich texts, for a light page.
QString links_for_light(const QString& text) {
    QString out = text;
    // This must match the colour text written into the value links by _build_support_section. If
    // that span is written differently, the links stay white on a light page.
    out.replace(QStringLiteral("color:#ffffff"), QStringLiteral("color:") + LINK_ON_LIGHT, Qt::CaseInsensitive);
    return out;
}

}  // namespace

// Lists where the build-information file may be, in order of preference: beside the started
// program, beside the executable, then in "build" under the executable's folder. If both paths
// resolve to /opt/p/prog, the result is two entries, one in /opt/p and one in /opt/p/build.
QStringList _candidate_build_info_paths(const QString& started, const QString& exe) {
    QStringList out;
    auto add = [&out](const QString& p) {
        // Keeps the first occurrence only, so no file is read twice when both paths lead to the
        // same folder.
        if (!p.isEmpty() && !out.contains(p)) out << p;
    };
    for (const QString& p : {started, exe}) {
        const QString r = resolved(p);
        if (!r.isEmpty()) add(QFileInfo(r).absolutePath() + QLatin1Char('/') + QLatin1String(BUILD_INFO_NAME));
    }
    // The repository root of an installed program is the executable's folder.
    const QString exe_resolved = resolved(exe);
    if (!exe_resolved.isEmpty())
        add(QFileInfo(exe_resolved).absolutePath() + QStringLiteral("/build/") + QLatin1String(BUILD_INFO_NAME));
    return out;
}

QStringList _candidate_build_info_paths() { return _candidate_build_info_paths(started_as(), executable()); }

// The first candidate that yields a non-empty date wins; an unreadable or dateless file does not
// stop the search. The result is never empty, since "unknown" is the last resort.
QString _read_build_date(const QString& started, const QString& exe) {
    for (const QString& path : _candidate_build_info_paths(started, exe)) {
        const QString date = build_date_in(path);
        if (!date.isEmpty()) return date;
    }
#ifdef _WIN32
    // An installed Windows build may lack the file; its executable's date stands in. Elsewhere an
    // executable's date is only when it was copied, so no date is better than that one.
    for (const QString& p : {started, exe}) {
        const QString r = resolved(p);
        if (r.isEmpty()) continue;
        const QFileInfo info(r);
        // The suffix test limits the fallback to an actual .exe, so the date of some other started
        // file is not taken for a build date.
        if (!info.exists() || info.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) != 0) continue;
        const QDateTime modified = info.lastModified();
        if (!modified.isValid()) continue;
        return QDateTime::fromSecsSinceEpoch(modified.toSecsSinceEpoch()).toString(QStringLiteral("yyyy-MM-dd"));
    }
#endif
    return QStringLiteral("unknown");
}

QString _read_build_date() { return _read_build_date(started_as(), executable()); }

// Finds one file whose times can stand for this installation. A build-information file counts as
// soon as it exists, even if it holds no date; otherwise the program file itself is used, and
// nullopt means neither was found.
std::optional<QString> _install_marker_path(const QString& started, const QString& exe) {
    for (const QString& path : _candidate_build_info_paths(started, exe)) {
        if (QFileInfo::exists(path)) return path;
    }
    for (const QString& p : {started, exe}) {
        const QString r = resolved(p);
        if (!r.isEmpty() && QFileInfo(r).isFile()) return r;
    }
    return std::nullopt;
}

std::optional<QString> _install_marker_path() { return _install_marker_path(started_as(), executable()); }

// Joins version, build date, marker path, change time and modification time with "|". Replacing
// the marker file alters its times, so the token changes even when version and date stay the same.
// Without a marker file the last part is just "unknown".
QString build_presentation_token(const QString& version, const QString& started, const QString& exe) {
    QString marker = QStringLiteral("unknown");
    if (const std::optional<QString> path = _install_marker_path(started, exe)) {
        const QString native = QDir::toNativeSeparators(*path);
        struct stat st {};
        if (::stat(QFile::encodeName(*path).constData(), &st) == 0) {
            marker = native + QLatin1Char('|') + QString::number(static_cast<long long>(st.st_ctime)) +
                     QLatin1Char('|') + QString::number(static_cast<long long>(st.st_mtime));
        } else {
            // When the file's times cannot be read, the path alone still serves as the marker.
            marker = native;
        }
    }
    return version + QLatin1Char('|') + _read_build_date(started, exe) + QLatin1Char('|') + marker;
}

QString build_presentation_token(const QString& version) {
    return build_presentation_token(version, started_as(), executable());
}

// The list is built on the first call and lives until the program ends, so callers may hold the
// reference. A row's target is either a web address or "copy:" followed by a key; the constructor
// and _handle_support_link both depend on that prefix.
const QList<SupportRow>& support_rows() {
    static const QList<SupportRow> rows{
        {QString::fromUtf8(VANTOLI_SUPPORT_WEB_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_WEB_URL),
         QString::fromUtf8(VANTOLI_SUPPORT_WEB_URL)},
        {QString::fromUtf8(VANTOLI_SUPPORT_1_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_1_VALUE), QStringLiteral("copy:channel_1")},
        {QString::fromUtf8(VANTOLI_SUPPORT_2_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_2_VALUE), QStringLiteral("copy:channel_2")},
        {QString::fromUtf8(VANTOLI_SUPPORT_3_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_3_VALUE), QStringLiteral("copy:channel_3")},
        {QString::fromUtf8(VANTOLI_SUPPORT_4_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_4_VALUE), QStringLiteral("copy:channel_4")},
        {QString::fromUtf8(VANTOLI_SUPPORT_5_CAPTION), QString::fromUtf8(VANTOLI_SUPPORT_5_VALUE), QStringLiteral("copy:channel_5")},
    };
    return rows;
}

AboutWindow::AboutWindow(const QString& version, QWidget* parent)
    : BaseWindow(QStringLiteral("about"), QStringLiteral("about"), parent) {
    setObjectName(QStringLiteral("AboutWindow"));
    // A top-level child of the main window: the main window's sheet paints its background.
    setAttribute(Qt::WA_StyledBackground, true);
    for (const SupportRow& row : support_rows()) {
        // The five characters of "copy:" are cut off, so "copy:channel_1" is stored under
        // "channel_1", the key the link handler looks up.
        if (row.target.startsWith(QLatin1String("copy:")))
            _support_copy_values.insert(row.target.mid(5), row.value);
    }
    set_title(QStringLiteral("VANTOLI - ") + QCoreApplication::translate("AboutWindow", "About"));
    setFixedSize(525, 760);
    label_version = child<QLabel>(QStringLiteral("label_version"));
    label_build = child<QLabel>(QStringLiteral("label_build"));
    // The whole composed line goes through the catalogue, as the page always did.
    label_version->setText(
        QCoreApplication::translate("AboutForm", (QStringLiteral("Version: ") + version).toUtf8().constData()));
    label_build->setText(QStringLiteral("Build: ") + _read_build_date());

    int_widget_bg = new QWidget;
    int_widget_bg->setObjectName(QStringLiteral("int_widget_bg"));
    auto* bg_layout = new QHBoxLayout(int_widget_bg);
    bg_layout->setContentsMargins(30, 0, 30, 12);
    int_widget = new QWidget;
    int_widget->setObjectName(QStringLiteral("int_widget"));
    bg_layout->addWidget(int_widget);
    vertical_layout->addWidget(int_widget_bg);
    // Has to come before the loop below: labels created later would not be recorded and would keep
    // their dark-background look on a light page.
    _build_support_section();
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label == label_title) continue;
        // Records the sheet and text as designed for a dark background, together with whether the
        // text is shown as rich text. AutoText labels are tested the way Qt itself decides, since
        // only rich text can hold a link colour to replace.
        _dark_looks.append({label, label->styleSheet(), label->text(), label->textFormat() == Qt::RichText ||
                                                                           (label->textFormat() == Qt::AutoText &&
                                                                            Qt::mightBeRichText(label->text()))});
    }
}

void AboutWindow::showEvent(QShowEvent* event) {
    // Before the first frame, so the page never shows in the other tone.
    _follow_background_tone();
    BaseWindow::showEvent(event);
}

void AboutWindow::changeEvent(QEvent* event) {
    BaseWindow::changeEvent(event);
    // Only these two events can alter the text colour the tone is read from; the base class has
    // already handled the event by now.
    if (event->type() != QEvent::StyleChange && event->type() != QEvent::PaletteChange) return;
    // A new style sheet on the main window reaches every widget in turn: the tone is read once
    // they all have it.
    if (_tone_pending) return;
    _tone_pending = true;
    // A zero timeout runs the lambda once control returns to the event loop. With this window as
    // the context object, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the tone is read, so a style change arriving during the update can queue
        // another pass.
        _tone_pending = false;
        _follow_background_tone();
    });
}

void AboutWindow::_follow_background_tone() {
    // Makes sure the style sheet has been applied to this widget, as the palette may not reflect
    // its colours before that.
    ensurePolished();
    // The background is inferred from the text colour: dark text, with a lightness below 128,
    // means a light page.
    const bool light = palette().color(QPalette::WindowText).lightness() < 128;
    if (light != _on_light_background) _apply_tone(light);
}

// Switches every recorded label and the logo to one tone. Starting from the recorded looks matters
// because the conversion cannot be undone: 190 becomes 72, which is below 128 and would no longer
// be recognised as a light grey.
void AboutWindow::_apply_tone(bool light) {
    _on_light_background = light;
    for (const LabelLook& look : std::as_const(_dark_looks)) {
        if (!look.label) continue;
        look.label->setStyleSheet(light ? sheet_for_light(look.sheet) : look.sheet);
        // Writes the recorded text back, so a rich label whose text is changed after construction
        // would lose that change at the next switch of tone. Plain labels keep their current text.
        if (look.rich) look.label->setText(light ? links_for_light(look.text) : look.text);
    }
    if (auto* logo = child<QLabel>(QStringLiteral("label_app_name")))
        logo->setPixmap(QPixmap(light ? LOGO_ON_LIGHT : LOGO_ON_DARK));
}

// Fills int_widget from top to bottom: rule, heading, introduction, the grid of rows and the
// closing note. int_widget must already exist, as it is the parent of everything made here.
void AboutWindow::_build_support_section() {
    auto* box = new QVBoxLayout(int_widget);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(10);

    auto* rule = new QFrame(int_widget);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    box->addWidget(rule);

    auto* heading = new QLabel(int_widget);
    heading->setObjectName(QStringLiteral("label_support_heading"));
    heading->setText(about_tr("Support the project"));
    heading->setStyleSheet(QStringLiteral("color: rgb(230, 230, 230); font: 11pt \"Tahoma\"; font-weight: 700;"));
    box->addWidget(heading);

    auto* intro = new QLabel(int_widget);
    intro->setObjectName(QStringLiteral("label_support_intro"));
    intro->setWordWrap(true);
    intro->setStyleSheet(QString::fromLatin1(kLabelStyle));
    intro->setText(about_tr("If you like the player and would like to support its development or help its "
                            "author, you can do so through the details below."));
    box->addWidget(intro);

    auto* details = new QWidget(int_widget);
    details->setObjectName(QStringLiteral("support_details"));
    auto* grid = new QGridLayout(details);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    const QList<SupportRow>& rows = support_rows();
    for (int r = 0; r < rows.size(); ++r) {
        const SupportRow& row = rows[r];
        auto* caption = new QLabel(int_widget);
        caption->setStyleSheet(QString::fromLatin1(kLabelStyle));
        caption->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        caption->setTextFormat(Qt::PlainText);
        caption->setText(row.caption);
        grid->addWidget(caption, r, 0);
        auto* value = new QLabel(int_widget);
        // The row number becomes part of the object name, so the first value is support_value_0;
        // reordering the rows moves these names to other values.
        value->setObjectName(QStringLiteral("support_value_%1").arg(r));
        value->setWordWrap(true);
        value->setTextFormat(Qt::RichText);
        value->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // With external opening off, QLabel emits linkActivated instead of opening the address
        // itself, so both kinds of target reach _handle_support_link.
        value->setOpenExternalLinks(false);
        value->setStyleSheet(QStringLiteral(
            "color: rgb(230, 230, 230); font: 8pt \"Tahoma\";selection-background-color: rgb(65, 95, 150);"));
        connect(value, &QLabel::linkActivated, this, [this](const QString& target) { _handle_support_link(target); });
        // Configuration values, escaped: they are shown, never read as markup.
        value->setText(QStringLiteral("<a href=\"%1\"><span style=\"text-decoration: underline; color:#ffffff;\">%2</span></a>")
                           .arg(row.target.toHtmlEscaped(), row.value.toHtmlEscaped()));
        grid->addWidget(value, r, 1);
    }
    // The value column takes all the spare width, so captions stay narrow and long values have
    // room before they wrap.
    grid->setColumnStretch(1, 1);
    box->addWidget(details);

    auto* closing = new QLabel(int_widget);
    closing->setObjectName(QStringLiteral("label_support_closing"));
    closing->setWordWrap(true);
    closing->setStyleSheet(QString::fromLatin1(kLabelStyle));
    closing->setText(about_tr("A nickname or any other note you leave with a donation will be shown in the "
                              "player with personal thanks.\n\nThank you!"));
    box->addWidget(closing);
    box->addSpacing(8);
}

// Handles a click on a support value. A "copy:" target puts the stored value on the clipboard,
// while any other target is passed on as a web link.
void AboutWindow::_handle_support_link(const QString& target) {
    if (target.startsWith(QLatin1String("copy:"))) {
        const QString value = _support_copy_values.value(target.mid(5));
        // An unknown key or an empty configured value leaves the clipboard alone and shows no
        // "Copied" tip.
        if (value.isEmpty()) return;
        QGuiApplication::clipboard()->setText(value);
        QToolTip::showText(QCursor::pos(), about_tr("Copied to clipboard"), this);
        return;
    }
    // Only a web address opens; anything else is refused and logged there.
    open_web_link(QUrl(target), _logger);
}

}  // namespace vantoli
