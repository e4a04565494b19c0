/*
 * Watches every object in the application for Show events and, when one is a QMessageBox, queues a
 * zero-delay timer that waits for the box to be exposed, records its title, text, icon, font,
 * palette and modality in seen, runs whileShown, then accepts it. The filter lives exactly as long
 * as the object.
 */
#include "message_boxes.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tolvane::test {

MessageBoxes::MessageBoxes() {
    QApplication::instance()->installEventFilter(this);
}

MessageBoxes::~MessageBoxes() {
    QApplication::instance()->removeEventFilter(this);
}

bool MessageBoxes::eventFilter(QObject* watched, QEvent* event) {
    auto* shown = event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(watched) : nullptr;
    if (shown == nullptr) {
        return false;
    }
    // Closed from the box's own event loop, once that runs.
    QTimer::singleShot(0, this, [this, box = QPointer<QMessageBox>(shown)] {
        // The box may be destroyed before the timer fires; the QPointer is then null and nothing
        // is recorded.
        if (box.isNull()) {
            return;
        }
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->font(), box->palette(),
                        box->isModal()});
        if (whileShown) {
            whileShown(*box);
        }
        box->accept();
    });
    // Returning false lets the Show event reach the box, so it still appears.
    return false;
}

}  // namespace tolvane::test
