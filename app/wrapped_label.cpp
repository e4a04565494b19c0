#include "wrapped_label.h"

#include <vector>

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace tolvane::app {

namespace {

struct Line {
    QString text;
    // Where the line starts in the text without its line breaks: an elided
    // last line reads on from there.
    qsizetype start = 0;
    int height = 0;
};

struct Wrapped {
    QString flat;
    std::vector<Line> lines;
};

// The text broken into lines of at most `width` pixels.
Wrapped Wrap(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    Wrapped wrapped;
    QString breaksAsLf = text;
    breaksAsLf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList paragraphs = breaksAsLf.split(QLatin1Char('\n'));
    for (const QString& paragraph : paragraphs) {
        const qsizetype start = wrapped.flat.size();
        wrapped.flat += paragraph;
        if (paragraph.isEmpty()) {
            wrapped.lines.push_back({QString(), start, metrics.lineSpacing() / 2});
            continue;
        }
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            wrapped.lines.push_back({paragraph.mid(line.textStart(), line.textLength()),
                                     start + line.textStart(), metrics.lineSpacing()});
        }
        layout.endLayout();
    }
    return wrapped;
}

// A wrapped line keeps the space it broke at; it must not shift the line.
QString WithoutTrailingSpace(QString text) {
    while (!text.isEmpty() && text.back().isSpace()) {
        text.chop(1);
    }
    return text;
}

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {}

void WrappedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    drawFrame(&painter);
    const int inset = margin();
    const QRect area = contentsRect().marginsRemoved(QMargins(inset, inset, inset, inset));
    Wrapped wrapped = Wrap(text(), font(), area.width());
    std::vector<Line>& lines = wrapped.lines;

    // Whole lines only; when some do not fit, blank lines before them go too
    // and the last line shown is elided.
    size_t shown = 0;
    int height = 0;
    while (shown < lines.size() && height + lines[shown].height <= area.height()) {
        height += lines[shown].height;
        ++shown;
    }
    if (shown < lines.size()) {
        while (shown > 0 && lines[shown - 1].text.isEmpty()) {
            --shown;
            height -= lines[shown].height;
        }
        if (shown > 0) {
            Line& last = lines[shown - 1];
            last.text = QFontMetrics(font()).elidedText(wrapped.flat.mid(last.start),
                                                        Qt::ElideRight, area.width());
        }
    }

    const Qt::Alignment align = alignment();
    int top = area.top();
    if (align & Qt::AlignVCenter) {
        top += (area.height() - height) / 2;
    } else if (align & Qt::AlignBottom) {
        top += area.height() - height;
    }
    const int horizontal = static_cast<int>(align & Qt::AlignHorizontal_Mask);
    for (size_t i = 0; i < shown; ++i) {
        const QRect box(area.left(), top, area.width(), lines[i].height);
        style()->drawItemText(&painter, box, horizontal | Qt::AlignTop, palette(), isEnabled(),
                              WithoutTrailingSpace(lines[i].text), foregroundRole());
        top += lines[i].height;
    }
}

}  // namespace tolvane::app
