#pragma once

// The book library service's facade: the catalogue, covers and a download's course go on to the
// book library window, looked up on the main window at each call.

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class BookLibraryWindow;

class BookLibraryAbstractView : public AbstractView, public BookLibraryView {
public:
    explicit BookLibraryAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}

    bool offers(Op) const override { return true; }

    // Shows the window; one already shown is neither raised nor activated.
    void open_window();

    void set_books(const QVariant& books) override;
    void show_error(const QString& message) override;
    void on_cover_ready(std::int64_t book_uid, const QString& cache_path) override;
    void on_download_started(std::int64_t book_uid, std::int64_t total) override;
    void on_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total, const QString& phase,
                              const QVariantMap& details) override;
    void on_download_done(std::int64_t book_uid, const QString& playlist_name) override;
    void on_download_failed(std::int64_t book_uid, const QString& message) override;
    void on_download_canceled(std::int64_t book_uid) override;
    void show_catalogue_refusal(const QVariantMap& refusal) override;

private:
    BookLibraryWindow& _window();
};

}  // namespace vantoli
