#pragma once

#include <QLabel>

namespace tolvane::app {

// A label that wraps its text at words and at its line breaks, and inside a
// word only when the word alone is wider than the label. It draws whole lines
// only: when the text needs more lines than there is room for, the last line
// drawn ends in "…". An empty line, the gap between two line breaks, is drawn
// at half height, so that a hint of two lines with a gap between them fits
// into the room that the window description gives it.
class WrappedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit WrappedLabel(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tolvane::app
