#pragma once

// A one-line label of fixed width: at rest its text is cut off with an ellipsis; while the pointer
// is over it and the text is wider than the width, the whole text scrolls left one pixel a tick,
// followed 50 px behind its end by a second copy. The text is always plain text.

#include <QLabel>
#include <QString>
#include <QTimer>
#include <optional>

namespace vantoli {

class MarqueeLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr int OFFSET_X = 0;
    static constexpr int TICK_MS = 16;
    static constexpr int GAP_PX = 50;

    // Both sizes are fixed sizes; without `max_height` the height is left to the layout.
    explicit MarqueeLabel(const QString& text = QString(), int max_width = 60,
                          std::optional<int> max_height = std::nullopt, QWidget* parent = nullptr);

    int offset() const { return _offset; }
    bool hovered() const { return _hovered; }
    bool scrolling() const { return _timer->isActive(); }
    // Where the scrolling text's baseline lies for the current height and font.
    int scroll_baseline() const;

    int max_width;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private Q_SLOTS:
    void _scroll_text();

private:
    int _text_width() const;

    int _offset = OFFSET_X;
    QTimer* _timer;
    bool _hovered = false;
};

}  // namespace vantoli
