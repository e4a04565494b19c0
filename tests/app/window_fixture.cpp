/*
 * Supports the window tests: converts between UTF-8 strings and Qt strings, builds file URL lists,
 * grades a row's text colour by hue, saves screenshots on request, and builds the real main window
 * around the program's runtime and handlers. The fixture's constructor wraps the engine's
 * converter so that the test's beforeConvert and afterConvert hooks run around each file, sends
 * file URLs to the recorder, binds the events and waits until the window is active. Drops reach
 * the top-level window handle as enter, move and drop events. Lookups go through Find, which
 * records a failure when a widget is missing.
 */
#include "window_fixture.h"

#include <cstdlib>

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

#include "controls.h"
#include "engine_bridge.h"

namespace tolvane::test {

namespace c = app::controls;

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
    return text.toUtf8().toStdString();
}

QList<QUrl> FileUrls(const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    for (const std::string& path : paths) {
        urls.append(QUrl::fromLocalFile(Q(path)));
    }
    return urls;
}

QByteArray UriList(const std::vector<std::string>& paths) {
    QByteArray list;
    for (const std::string& path : paths) {
        list += "file://" + QByteArray::fromStdString(path).toPercentEncoding("/") + "\r\n";
    }
    return list;
}

Shade ShadeOf(const QVariant& foreground) {
    if (!foreground.isValid()) {
        return Shade::Plain;
    }
    const QColor colour = foreground.value<QBrush>().color();
    const int hue = colour.hsvHue();
    // Saturation below 128 (of 255) counts as no clear colour before the hue is read; this also
    // catches grey, whose hue Qt gives as -1.
    if (colour.hsvSaturation() < 128) {
        return Shade::Other;
    }
    // Hue wraps at 360, so red spans 350 to 359 and 0 to 10; hue 30 gives DarkOrange, hue 15 gives
    // Other.
    if (hue <= 10 || hue >= 350) {
        return Shade::Red;
    }
    return hue >= 20 && hue <= 40 ? Shade::DarkOrange : Shade::Other;
}

void Keep(const QImage& shot, const char* name) {
    const char* folder = std::getenv("TOLVANE_WINDOW_SHOTS");
    // Nothing is saved when the variable is unset or empty, or when the image is null.
    if (folder != nullptr && *folder != '\0' && !shot.isNull()) {
        shot.save(QString::fromUtf8(folder) + "/" + QGuiApplication::platformName() + "-" + name +
                  ".png");
    }
}

WindowTest::WindowTest()
    : m_runtime(window),
      m_handlers(m_runtime,
                 app::ConvertWhilePainting(
                     m_runtime, [this](const std::string& source, const std::string& destination,
                                       int32_t grayscale, int32_t quality, int32_t optimize,
                                       int32_t smoothing) {
                         // The hooks are read on every file, so a test may set them after the
                         // fixture is built; the engine's result is returned unchanged.
                         if (beforeConvert) {
                             beforeConvert();
                         }
                         app::Conversion conversion = app::ConvertWithEngine(
                             source, destination, grayscale, quality, optimize, smoothing);
                         if (afterConvert) {
                             afterConvert();
                         }
                         return conversion;
                     })) {
    // Any file URL the program asks the desktop to open goes to the recorder's Open slot instead;
    // the destructor removes this handler.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "Open");
    app::BindEvents(m_runtime, m_handlers);
    m_runtime.OpenMainWindow();
    window.activateWindow();
    // A failed wait is recorded, but construction goes on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

WindowTest::~WindowTest() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

QTreeWidget* WindowTest::List() {
    return Find<QTreeWidget>(c::kFileList);
}

QLineEdit* WindowTest::QualityBox() {
    return Find<QLineEdit>(c::kQualityBox);
}

std::string WindowTest::LabelText(std::string_view name) {
    return S(Find<QLabel>(name)->text());
}

bool WindowTest::DropData(const QMimeData& data, QWidget* onto) {
    QWindow* handle = window.windowHandle();
    // In the window's coordinates, because the events go to the window handle, which finds the
    // widget under the point itself.
    const QPoint at = onto->mapTo(&window, onto->rect().center());
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &enter);
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &move);
    // A drag refused at the move ends with a leave, and no drop is sent.
    if (!move.isAccepted()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(handle, &leave);
        return false;
    }
    QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &drop);
    // A move, or a drop left unaccepted, gives false.
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

bool WindowTest::DropFiles(const std::vector<std::string>& paths, QWidget* onto) {
    QMimeData data;
    data.setUrls(FileUrls(paths));
    return DropData(data, onto != nullptr ? onto : List()->viewport());
}

std::vector<std::string> WindowTest::ListedPaths() {
    std::vector<std::string> paths;
    for (int row = 0; row < List()->topLevelItemCount(); ++row) {
        paths.push_back(S(List()->topLevelItem(row)->text(c::kPathColumn)));
    }
    return paths;
}

Shade WindowTest::RowShade(int row) {
    QTreeWidgetItem* item = List()->topLevelItem(row);
    if (item == nullptr) {
        // A missing row records a failure and yields Other, so the test goes on.
        ADD_FAILURE() << "no row " << row;
        return Shade::Other;
    }
    // The whole row is marked: every cell alike.
    EXPECT_EQ(item->data(c::kPathColumn, Qt::ForegroundRole),
              item->data(c::kNameColumn, Qt::ForegroundRole));
    return ShadeOf(item->data(c::kNameColumn, Qt::ForegroundRole));
}

std::string WindowTest::RowTooltip(int row) {
    QTreeWidgetItem* item = List()->topLevelItem(row);
    if (item == nullptr) {
        ADD_FAILURE() << "no row " << row;
        return {};
    }
    EXPECT_EQ(item->toolTip(c::kPathColumn), item->toolTip(c::kNameColumn));
    return S(item->toolTip(c::kNameColumn));
}

void WindowTest::Click(std::string_view button) {
    QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton);
}

}  // namespace tolvane::test
