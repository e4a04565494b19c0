#include "runtime/qt_runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QTreeWidget>
#include <QUrl>
#include <QWidget>

#include "runtime/drop_receiver.h"
#include "runtime/folder_chooser.h"
#include "runtime/integer_input.h"
#include "runtime/shown_text.h"

namespace tolvane::runtime {

namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QByteArray Bytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromBytes(const QByteArray& bytes) {
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Where a control keeps the bytes that its caption was set with, and a list
// item those of its cells: the shown text may have been decoded from bytes
// that are not UTF-8.
constexpr const char* kCaptionBytes = "captionBytes";
constexpr int kCellBytesRole = Qt::UserRole;

// The marks of list rows, dark enough to read on the list's white (better
// than 4.5 : 1 both).
constexpr QColor kMarkRed(204, 0, 0);
constexpr QColor kMarkDarkOrange(180, 90, 0);

QVariant ForegroundOf(RowColour colour) {
    switch (colour) {
        case RowColour::Plain:
            break;
        case RowColour::Red:
            return QBrush(kMarkRed);
        case RowColour::DarkOrange:
            return QBrush(kMarkDarkOrange);
    }
    // No foreground of the row's own: the list's text colour.
    return {};
}

Value EmptyValue(Property property) {
    switch (property) {
        case Property::Caption:
            return std::string();
        case Property::Visible:
        case Property::Disabled:
            return false;
        case Property::Position:
            return int32_t{0};
    }
    return std::string();
}

QString CaptionOf(const QWidget& widget) {
    if (widget.isWindow()) {
        return widget.windowTitle();
    }
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        return label->text();
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) {
        return edit->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        return button->text();
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) {
        return group->title();
    }
    return {};
}

void SetCaptionOf(QWidget& widget, const QString& text) {
    if (widget.isWindow()) {
        widget.setWindowTitle(text);
    } else if (auto* label = qobject_cast<QLabel*>(&widget)) {
        label->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(&widget)) {
        // textChanged is connected directly, so the box's handlers have run
        // by the time setText returns.
        edit->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(&widget)) {
        group->setTitle(text);
    }
}

void SetCaptionBytes(QWidget& widget, std::string_view bytes) {
    // Kept before the text is set: an edit box's handlers run inside setText
    // and read the caption back.
    widget.setProperty(kCaptionBytes, Bytes(bytes));
    SetCaptionOf(widget, ShownText(bytes));
}

// The bytes the caption was set with, as long as it shows what they show;
// what the user typed since is read as UTF-8.
std::string CaptionBytes(const QWidget& widget) {
    const QString shown = CaptionOf(widget);
    const QByteArray kept = widget.property(kCaptionBytes).toByteArray();
    const std::string bytes = FromBytes(kept);
    if (!kept.isNull() && ShownText(bytes) == shown) {
        return bytes;
    }
    return ToUtf8(shown);
}

// A file URL for the path's bytes, percent-encoded as they are. A relative
// path is taken from the working folder, as the file functions take it.
QUrl FileUrl(std::string_view path) {
    QByteArray absolute = Bytes(path);
    if (!absolute.startsWith('/')) {
        std::error_code error;
        const std::filesystem::path here = std::filesystem::current_path(error);
        absolute.prepend(QByteArray::fromStdString(here.native()) + '/');
    }
    return QUrl::fromEncoded("file://" + absolute.toPercentEncoding("/"), QUrl::StrictMode);
}

// The item of a row, or null outside the list.
QTreeWidgetItem* RowOf(QTreeWidget* list, int32_t row) {
    if (list == nullptr || row < 0 || row >= list->topLevelItemCount()) {
        return nullptr;
    }
    return list->topLevelItem(row);
}

}  // namespace

QtRuntime::QtRuntime(QWidget& mainWindow) : m_window(mainWindow) {
    m_window.installEventFilter(this);
    const QList<QLineEdit*> edits = m_window.findChildren<QLineEdit*>();
    for (QLineEdit* edit : edits) {
        if (edit->property("integerInput").toBool()) {
            new IntegerInput(*edit);
        }
    }
    // Labels take no input in this window. Letting mouse and drag events
    // through them lets a drop onto the hint label, which lies over the file
    // list, reach the list.
    const QList<QLabel*> labels = m_window.findChildren<QLabel*>();
    for (QLabel* label : labels) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
}

void QtRuntime::OpenMainWindow() {
    for (const EventHandler& handler : m_created) {
        handler({});
    }
    // Centred before it shows, as well as can be without the frame; centred
    // again with the frame as soon as the window system has put it around.
    CentreOnScreen();
    m_window.show();
    m_centringFrame = true;
    CentreWithFrame();
}

void QtRuntime::CentreOnScreen() {
    if (const QScreen* screen = m_window.screen()) {
        // move() places the frame's corner.
        const QRect frame(QPoint(), m_window.frameGeometry().size());
        m_window.move(screen->availableGeometry().center() - frame.center());
    }
}

void QtRuntime::CentreWithFrame() {
    if (m_centringFrame && m_window.frameGeometry().size() != m_window.size()) {
        m_centringFrame = false;
        CentreOnScreen();
    }
}

void QtRuntime::RunWhilePainting(const std::function<void()>& work) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ++m_working;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    std::atomic<bool> done = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            work();
            done = true;
            dispatcher->wakeUp();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, and the window waits.
        work();
        done = true;
    }
    // Paint, timers and the window system's other news, but no keys, mouse
    // or close requests: those stay queued in order for the pump.
    while (!done) {
        dispatcher->processEvents(QEventLoop::ExcludeUserInputEvents |
                                  QEventLoop::WaitForMoreEvents);
    }
    if (worker.joinable()) {
        worker.join();
    }
    --m_working;
    QGuiApplication::restoreOverrideCursor();
}

void QtRuntime::Deliver(const EventHandler& handler, std::string_view text) {
    if (m_working > 0) {
        m_held.push_back([handler, held = std::string(text)] { handler(held); });
        return;
    }
    handler(text);
}

QWidget* QtRuntime::Find(std::string_view name) const {
    const QString objectName = FromUtf8(name);
    if (m_window.objectName() == objectName) {
        return &m_window;
    }
    return m_window.findChild<QWidget*>(objectName);
}

QWidget* QtRuntime::WidgetOf(NativeWindow window) const {
    if (window == 0) {
        return nullptr;
    }
    // Only widgets of this window are taken, so a stale or made-up handle is
    // never dereferenced.
    if (reinterpret_cast<NativeWindow>(&m_window) == window) {
        return &m_window;
    }
    const QList<QWidget*> widgets = m_window.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (reinterpret_cast<NativeWindow>(widget) == window) {
            return widget;
        }
    }
    return nullptr;
}

Value QtRuntime::GetProperty(std::string_view control, Property property) {
    QWidget* widget = Find(control);
    if (widget == nullptr) {
        return EmptyValue(property);
    }
    switch (property) {
        case Property::Caption:
            return CaptionBytes(*widget);
        case Property::Visible:
            return !widget->isHidden();
        case Property::Disabled:
            return !widget->isEnabled();
        case Property::Position:
            if (const auto* bar = qobject_cast<QProgressBar*>(widget)) {
                return static_cast<int32_t>(bar->value());
            }
            return int32_t{0};
    }
    return EmptyValue(property);
}

void QtRuntime::SetProperty(std::string_view control, Property property, const Value& value) {
    QWidget* widget = Find(control);
    if (widget == nullptr) {
        return;
    }
    switch (property) {
        case Property::Caption:
            if (const auto* text = std::get_if<std::string>(&value)) {
                SetCaptionBytes(*widget, *text);
            }
            break;
        case Property::Visible:
            if (const auto* visible = std::get_if<bool>(&value)) {
                widget->setVisible(*visible);
            }
            break;
        case Property::Disabled:
            if (const auto* disabled = std::get_if<bool>(&value)) {
                widget->setEnabled(!*disabled);
            }
            break;
        case Property::Position: {
            auto* bar = qobject_cast<QProgressBar*>(widget);
            const auto* position = std::get_if<int32_t>(&value);
            // QProgressBar ignores a value outside its range; the bar is
            // promised to clamp instead.
            if (bar != nullptr && position != nullptr) {
                bar->setValue(std::clamp(*position, bar->minimum(), bar->maximum()));
            }
            break;
        }
    }
}

int32_t QtRuntime::ListRowCount(std::string_view list) {
    const auto* tree = qobject_cast<QTreeWidget*>(Find(list));
    return tree != nullptr ? tree->topLevelItemCount() : 0;
}

void QtRuntime::ListAppendRow(std::string_view list) {
    if (auto* tree = qobject_cast<QTreeWidget*>(Find(list))) {
        tree->addTopLevelItem(new QTreeWidgetItem());
    }
}

void QtRuntime::ListSetCell(std::string_view list, int32_t row, int32_t column,
                            std::string_view text) {
    auto* tree = qobject_cast<QTreeWidget*>(Find(list));
    QTreeWidgetItem* item = RowOf(tree, row);
    if (item != nullptr && column >= 0 && column < tree->columnCount()) {
        item->setData(column, kCellBytesRole, Bytes(text));
        item->setText(column, ShownText(text));
    }
}

std::string QtRuntime::ListGetCell(std::string_view list, int32_t row, int32_t column) {
    auto* tree = qobject_cast<QTreeWidget*>(Find(list));
    const QTreeWidgetItem* item = RowOf(tree, row);
    if (item == nullptr || column < 0 || column >= tree->columnCount()) {
        return {};
    }
    return FromBytes(item->data(column, kCellBytesRole).toByteArray());
}

void QtRuntime::ListClear(std::string_view list) {
    if (auto* tree = qobject_cast<QTreeWidget*>(Find(list))) {
        tree->clear();
    }
}

void QtRuntime::ListMarkRow(std::string_view list, int32_t row, RowColour colour,
                            std::string_view tooltip) {
    auto* tree = qobject_cast<QTreeWidget*>(Find(list));
    QTreeWidgetItem* item = RowOf(tree, row);
    if (item == nullptr) {
        return;
    }
    const QVariant foreground = ForegroundOf(colour);
    const QVariant tip = tooltip.empty() ? QVariant() : QVariant(FromUtf8(tooltip));
    for (int column = 0; column < tree->columnCount(); ++column) {
        item->setData(column, Qt::ForegroundRole, foreground);
        item->setData(column, Qt::ToolTipRole, tip);
    }
}

NativeWindow QtRuntime::NativeHandle(std::string_view control) {
    return reinterpret_cast<NativeWindow>(Find(control));
}

bool QtRuntime::RegisterDropWindow(std::string_view receiver, NativeWindow window) {
    auto* drops = qobject_cast<DropReceiver*>(Find(receiver));
    QWidget* target = WidgetOf(window);
    return drops != nullptr && target != nullptr && drops->Serve(target);
}

std::string QtRuntime::ChooseFolder(std::string_view title, bool includeFiles) {
    FolderChooser chooser(&m_window, FromUtf8(title), includeFiles);
    chooser.exec();
    return FromBytes(QFile::encodeName(chooser.ChosenPath()));
}

void QtRuntime::ShowWarning(std::string_view title, std::string_view text) {
    QMessageBox box(QMessageBox::Warning, FromUtf8(title), ShownMessage(text), QMessageBox::Ok,
                    &m_window);
    // File names may hold anything, "<" included.
    box.setTextFormat(Qt::PlainText);
    // A dialog is a window of its own and would take the desktop's font and
    // colours; this one speaks for the window and takes the window's.
    box.setFont(m_window.font());
    box.setPalette(m_window.palette());
    box.exec();
}

void QtRuntime::ShellOpen(std::string_view path) {
    if (path.empty()) {
        return;
    }
    QDesktopServices::openUrl(FileUrl(path));
}

bool QtRuntime::PumpPendingMessages() {
    // What was held while work ran came before anything still queued.
    std::vector<std::function<void()>> held;
    held.swap(m_held);
    for (const std::function<void()>& handler : held) {
        if (m_closed) {
            break;
        }
        handler();
    }
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // A round's handlers may queue more work; go on until a round finds
    // nothing, or the window has been closed.
    while (!m_closed && dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents)) {
    }
    return !m_closed;
}

bool QtRuntime::CreateFolder(std::string_view path) {
    return ::mkdir(std::string(path).c_str(), 0777) == 0;
}

void QtRuntime::Bind(std::string_view control, Event event, EventHandler handler) {
    QWidget* widget = Find(control);
    if (widget == nullptr) {
        return;
    }
    switch (event) {
        case Event::Created:
            if (widget == &m_window) {
                m_created.push_back(std::move(handler));
            }
            break;
        case Event::Clicked:
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                connect(button, &QAbstractButton::clicked, this,
                        [this, handler = std::move(handler)] { Deliver(handler, {}); });
            }
            break;
        case Event::TextChanged:
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                connect(
                    edit, &QLineEdit::textChanged, this,
                    [this, handler = std::move(handler)](const QString&) { Deliver(handler, {}); },
                    Qt::DirectConnection);
            }
            break;
        case Event::FilesDropped:
            if (auto* drops = qobject_cast<DropReceiver*>(widget)) {
                connect(drops, &DropReceiver::filesDropped, this,
                        [this, handler = std::move(handler)](const QByteArray& paths) {
                            Deliver(handler, std::string_view(paths.constData(),
                                                              static_cast<size_t>(paths.size())));
                        });
            }
            break;
    }
}

bool QtRuntime::eventFilter(QObject* watched, QEvent* event) {
    // The window has no close handler, so a close request always closes it.
    if (watched != &m_window) {
        return false;
    }
    if (event->type() == QEvent::Close) {
        m_closed = true;
    }
    // Some window systems frame a window only after it has shown.
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        CentreWithFrame();
    }
    return false;
}

}  // namespace tolvane::runtime
