#pragma once

// Syntax colouring of Qt style-sheet text in the style editor's text pane: comments, selectors,
// property names, colour values, numbers with units, pseudo-states and quoted strings. A light
// colouring, line by line, that knows no grammar: nine expressions run over each line in turn (a
// later one overrides an earlier one where they meet), then the comments are laid over all of
// them. A comment left open at a line's end carries into the next lines through the block state.
//
// The colouring itself (`QssColouring`) needs no document, so the same pass can be measured and
// fuzzed without a GUI; `QssHighlighter` hands its spans to Qt's highlighter.

#include <QRegularExpression>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <utility>
#include <vector>

class QTextDocument;

namespace vantoli {

enum class QssToken { Comment, Selector, Prop, Value, Number, Pseudo, String };

struct QssSpan {
    int start = 0;
    int length = 0;
    QssToken token = QssToken::Comment;
    bool operator==(const QssSpan&) const = default;
};

// Block states: no state yet (-1, taken as 0), the line ends outside a comment (0), inside an
// open one (1).
inline constexpr int QSS_STATE_OUTSIDE = 0;
inline constexpr int QSS_STATE_IN_COMMENT = 1;

class QssColouring {
public:
    QssColouring();

    // The spans of one line (without its line break) in the order they are to be laid, later
    // over earlier, and the state the line ends in. `out` is cleared first.
    int colour_line(const QString& text, int previous_state, std::vector<QssSpan>& out) const;

    // The nine rules in their order, each an expression and the token it gives.
    const std::vector<std::pair<QRegularExpression, QssToken>>& rules() const { return _rules; }

private:
    std::vector<std::pair<QRegularExpression, QssToken>> _rules;
};

class QssHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit QssHighlighter(QTextDocument* doc);

    QTextCharFormat f_comment, f_selector, f_prop, f_value, f_number, f_pseudo, f_string;

    const QTextCharFormat& format_of(QssToken token) const;

protected:
    void highlightBlock(const QString& text) override;

private:
    QssColouring _colouring;
    std::vector<QssSpan> _spans;  // reused from block to block
};

}  // namespace vantoli
