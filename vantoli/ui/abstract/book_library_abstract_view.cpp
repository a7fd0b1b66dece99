/*
 * Forwards book library calls to the matching methods of the book library window, keeping no state
 * of its own. Each call goes through one lookup that either yields the window or throws, so a
 * missing window ends the call before anything is changed.
 */
#include "vantoli/ui/abstract/book_library_abstract_view.h"

#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli {

// Throws TypeError when the main window has no book library window. The reference is meant for the
// one call that asked for it; storing it would bypass the null check on later calls.
BookLibraryWindow& BookLibraryAbstractView::_window() {
    return need(_owner.book_library_window(), "book_library_window");
}

void BookLibraryAbstractView::open_window() { _window().show(); }
void BookLibraryAbstractView::set_books(const QVariant& books) { _window().set_books(books); }
// The window shows nothing for the service's own errors (a failed download has its own path).
void BookLibraryAbstractView::show_error(const QString& message) { _window().on_service_error(message); }
void BookLibraryAbstractView::on_cover_ready(std::int64_t book_uid, const QString& cache_path) {
    _window().on_cover_ready(book_uid, cache_path);
}
void BookLibraryAbstractView::on_download_started(std::int64_t book_uid, std::int64_t total) {
    _window().on_book_download_started(book_uid, total);
}
void BookLibraryAbstractView::on_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total,
                                                   const QString& phase, const QVariantMap& details) {
    // QVariantMap is implicitly shared, so this copy duplicates no entries unless one side later
    // writes to its map.
    _window().on_book_download_progress(book_uid, done, total, phase, QVariantMap(details));
}
void BookLibraryAbstractView::on_download_done(std::int64_t book_uid, const QString& playlist_name) {
    _window().on_book_download_done(book_uid, playlist_name);
}
void BookLibraryAbstractView::on_download_failed(std::int64_t book_uid, const QString& message) {
    _window().on_book_download_failed(book_uid, message);
}
void BookLibraryAbstractView::on_download_canceled(std::int64_t book_uid) {
    _window().on_book_download_canceled(book_uid);
}
void BookLibraryAbstractView::show_catalogue_refusal(const QVariantMap& refusal) {
    _window().show_catalogue_refusal(refusal);
}

}  // namespace vantoli
