#pragma once

#include <functional>
#include <vector>

#include <QFont>
#include <QMessageBox>
#include <QObject>
#include <QPalette>
#include <QString>

namespace tolvane::test {

// Closes every message box of the program once it is up, as a user pressing
// OK would, so that no test waits on a modal box; keeps what each one said.
// One lives with every window test, whether or not a box is expected.
class MessageBoxes : public QObject {
  public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QFont font;
        QPalette palette;
        bool modal = false;
    };

    MessageBoxes();
    ~MessageBoxes() override;
    MessageBoxes(const MessageBoxes&) = delete;
    MessageBoxes& operator=(const MessageBoxes&) = delete;

    std::vector<Seen> seen;
    // Runs while the box is up and drawn, before it is closed.
    std::function<void(QMessageBox&)> whileShown;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tolvane::test
