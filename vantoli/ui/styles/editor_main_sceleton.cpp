#include "vantoli/ui/styles/editor_main_sceleton.h"

#include <QLabel>
#include <QTabWidget>

#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {

namespace {

constexpr int PREVIEW_LABEL_WIDTH = 230;
constexpr int SAMPLE_BOOKMARKS = 5;
constexpr int SAMPLE_PLAYLISTS = 4;

// One invented artist's releases, in the shapes of real tags: the text is made up, the numbers
// are those of ordinary MP3 files.
struct SampleRelease {
    const char* name;
    const char* kind;  // "EP" or "Single"
    int year;
};
// The order matters, because SampleTrack::release is an index into this array: an entry inserted
// in the middle would hand the later releases' tracks to the wrong album.
const SampleRelease RELEASES[] = {
    {"Glass Harbour", "EP", 2016},      {"Paper Comets", "Single", 2017},  {"Northbound Static", "Single", 2017},
    {"Slow Lanterns", "Single", 2018},  {"Velvet Weather", "Single", 2018}, {"Quiet Engines", "EP", 2019},
    {"Amber Relay", "Single", 2020},    {"Harbour Lights", "EP", 2021},
};

struct SampleTrack {
    std::int64_t id;
    int release;  // index into RELEASES
    int number;
    std::int64_t meta_ver;
    std::int64_t dur_ms;
    // In bytes, and in keeping with the bitrate of 320000 that sample_tracks gives each row:
    // 206853 ms at that rate make 8274120 bytes, a little under the 8422008 of the first track.
    std::int64_t file_size;
    const char* title;
    const char* featured;  // the other act on a shared credit, or none
};
const SampleTrack TRACKS[] = {
    {7501, 0, 1, 1, 206853, 8422008, "Lighthouse Keeper", nullptr},
    {7502, 0, 2, 1, 214573, 8731324, "Salt on the Windows", nullptr},
    {7503, 0, 3, 1, 165733, 6777365, "Undertow", nullptr},
    {7504, 0, 4, 1, 148106, 6072063, "Gulls", nullptr},
    {7505, 1, 1, 1, 189080, 7671078, "Paper Comets", nullptr},
    {7506, 2, 1, 1, 250053, 10153381, "Northbound Static", nullptr},
    {7507, 3, 1, 2, 189320, 7726110, "Slow Lanterns", "Tidal Choir"},
    {7508, 4, 1, 1, 207676, 8462262, "Velvet Weather", "Mira Oakes"},
    {7509, 5, 1, 1, 185942, 7586306, "Idle Turbines", nullptr},
    {7510, 5, 2, 1, 215748, 8778545, "The Long Way Round the Valley", nullptr},
    {7511, 5, 3, 1, 175702, 7176708, "Copper Wire", nullptr},
    {7512, 5, 4, 1, 142266, 5839245, "Kettle Song", nullptr},
    {7513, 5, 5, 1, 204698, 8336555, "Night Shift at the Signal Box", nullptr},
    {7514, 5, 6, 1, 220685, 8976014, "Quiet Engines", nullptr},
    {7515, 6, 1, 1, 231440, 9379377, "Amber Relay", nullptr},
    {7516, 7, 1, 1, 223663, 9098125, "Harbour Lights", nullptr},
    {7517, 7, 2, 1, 218648, 8897488, "Harbour Lights (Morning Version)", nullptr},
    {7518, 7, 3, 1, 191820, 7824345, "Drift", nullptr},
    {7519, 7, 4, 1, 200179, 8158771, "Ferry Timetable", nullptr},
    {7520, 7, 5, 1, 141978, 5830713, "Pier", nullptr},
    {7521, 7, 6, 1, 104728, 4340694, "Harbour Lights (Reprise)", nullptr},
};
const char* const SAMPLE_ARTIST = "Lorna Vey";

}  // namespace

// Takes no input and returns equal values on each call, so the bookmarks in the preview all share
// the id 1234. Both image fields are left empty.
BookmarkView sample_bookmark() {
    BookmarkView v;
    v.bookmark_id = 1234;
    v.playlist_id = QStringLiteral("1234");
    v.track_id = QStringLiteral("1234");
    v.position = 0.5;
    v.title = QStringLiteral("Bookmark");
    v.artist = QStringLiteral("Artist");
    v.album = QStringLiteral("Album");
    v.info = QStringLiteral("info");
    v.duration = QStringLiteral("3:50");
    v.image_path = QString();
    v.image_bytes = std::nullopt;
    v.state = QStringLiteral("track_valid");
    v.created_at = 0;
    return v;
}

// Joins each track with its release. Track 7507 has release 3, which gives the album "Slow
// Lanterns - Single", the folder "2018 - Slow Lanterns" and the file name "01 Slow Lanterns.mp3",
// its number padded to two digits.
QList<TrackListItem> sample_tracks() {
    QList<TrackListItem> rows;
    const QString artist = QString::fromLatin1(SAMPLE_ARTIST);
    for (const SampleTrack& t : TRACKS) {
        // The index is not checked, so each release value in TRACKS must lie within RELEASES.
        const SampleRelease& r = RELEASES[t.release];
        const QString release = QString::fromLatin1(r.name);
        const QString title = QString::fromLatin1(t.title);
        TrackListItem row;
        row.track_id = t.id;
        // A Windows path, text only: nothing reads it.
        row.path = QStringLiteral("D:/Music/%1 MP3\\%2 - %3\\%4 %5.mp3")
                       .arg(artist)
                       .arg(r.year)
                       .arg(release)
                       .arg(t.number, 2, 10, QLatin1Char('0'))
                       .arg(title);
        row.meta_ver = t.meta_ver;
        row.title = title;
        // The featured act comes first: track 7507 reads "Tidal Choir & Lorna Vey".
        row.artist = t.featured ? QString::fromLatin1(t.featured) + QStringLiteral(" & ") + artist : artist;
        row.album = release + QStringLiteral(" - ") + QString::fromLatin1(r.kind);
        row.dur_ms = t.dur_ms;
        row.sample_rate = 44100;
        row.bitrate = 320000;
        row.channels = 2;
        row.file_size = t.file_size;
        row.ext = QStringLiteral("MP3");
        rows << row;
    }
    return rows;
}

// The list is created without a parent; addTab places it in the tab widget, which owns it from
// then on. The returned pointer is for filling the list, not for deleting it.
PlaylistWidgetEditor* MultiPlaylistWidgetEditor::add_tab(const QString& name) {
    auto* list = new PlaylistWidgetEditor();
    tabs()->addTab(list, name);
    return list;
}

// setupUi has to run first, since the widgets and layouts used below are created by it.
EditorMainWindow::EditorMainWindow(QWidget* parent) : QWidget(parent) {
    setupUi(this);
    setObjectName(QStringLiteral("MAIN"));
    // A QWidget subclass does not paint a style sheet's background by itself; this attribute makes
    // Qt draw it.
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(true);

    for (int i = 0; i < 4; ++i) m_track_labels << new MarqueeLabel(QString(), PREVIEW_LABEL_WIDTH);
    // The form's placeholders make way for the scrolling labels, each taking the name (without
    // "_temp"), place and text of the one it replaces.
    const QList<QLabel*> placeholders = track_title_widget->findChildren<QLabel*>();
    // Stops at the shorter of the two lists, so a fifth placeholder in the form would stay as it
    // is.
    for (int i = 0; i < placeholders.size() && i < m_track_labels.size(); ++i) {
        QLabel* p = placeholders[i];
        MarqueeLabel* m = m_track_labels[i];
        QString name = p->objectName();
        // The suffix is five characters long; a name without it is taken over unchanged.
        if (name.endsWith(QLatin1String("_temp"))) name.chop(5);
        m->setObjectName(name);
        m->setGeometry(p->geometry());
        m->setText(p->text());
        m->setParent(track_title_widget);
        // deleteLater acts only once control returns to the event loop. Detaching the placeholder
        // first takes it out of the window at once, so it neither shows beside its replacement nor
        // turns up in a child search.
        p->setParent(nullptr);
        p->deleteLater();
    }

    bookmarks_widget = new BookmarksMainWidget();
    marks_vertical_layout->setSpacing(0);
    marks_vertical_layout->addWidget(bookmarks_widget);
    bookmark_search_line_edit->setTextMargins(8, -2, 8, 0);
    for (int i = 0; i < SAMPLE_BOOKMARKS; ++i) bookmarks_widget->bookmarks_list->add_bookmark(sample_bookmark());

    playlist_tabs = new MultiPlaylistWidgetEditor();
    playlist_tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    playlist_tracks_search_line_edit->setTextMargins(8, -2, 8, 0);
    // Position 0 puts the tabs ahead of whatever the form has already placed in this layout.
    playlist_vertical_layout->insertWidget(0, playlist_tabs);
    // Built once and handed to all the tabs. The 21 passed below equals the number of entries in
    // TRACKS but is written separately, so it has to change along with the table.
    const QList<TrackListItem> rows = sample_tracks();
    for (int n = 1; n <= SAMPLE_PLAYLISTS; ++n)
        playlist_tabs->add_tab(QStringLiteral("Playlist %1").arg(n))->apply_tracks_page(rows, 21, 1);
}

EditorMainWindow* construct_window() { return new EditorMainWindow(); }

}  // namespace vantoli
