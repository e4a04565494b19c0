#include "runtime/drop_receiver.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSysInfo>
#include <QUrl>

namespace tolvane::runtime {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");

// A URI names a file on this machine when its host is empty, "localhost" or
// the machine's own name.
bool IsThisMachine(const QString& host) {
    return host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 ||
           host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
}

// URIs should carry bytes above 127 percent-encoded. A file manager that
// sends them raw gets them encoded here, so that QUrl cannot read them as
// UTF-8 and lose them.
QByteArray WithHighBytesEncoded(const QByteArray& uri) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char c : uri) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

// Asks for a copy, never a move: a file manager that is told "moved" may
// delete the user's original once the drop is done.
bool AcceptAsCopy(QDropEvent* event) {
    if (!DroppedPaths(event->mimeData())) {
        return false;
    }
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
    } else if (event->possibleActions() & Qt::LinkAction) {
        event->setDropAction(Qt::LinkAction);
    } else {
        return false;
    }
    event->accept();
    return true;
}

}  // namespace

std::optional<std::vector<QByteArray>> DroppedPaths(const QMimeData* data) {
    if (data == nullptr || !data->hasFormat(kUriList)) {
        return std::nullopt;
    }
    std::vector<QByteArray> paths;
    // One URI a line, lines starting with "#" are comments.
    const QList<QByteArray> lines = data->data(kUriList).split('\n');
    for (const QByteArray& line : lines) {
        const QByteArray uri = line.trimmed();
        if (uri.isEmpty() || uri.startsWith('#')) {
            continue;
        }
        const QUrl url = QUrl::fromEncoded(WithHighBytesEncoded(uri));
        if (!url.isValid() || !url.isLocalFile() || !IsThisMachine(url.host())) {
            return std::nullopt;
        }
        // QUrl keeps percent-encoded bytes that are not UTF-8 as they came.
        const QByteArray path =
            QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        if (path.isEmpty() || path.contains('\0')) {
            return std::nullopt;
        }
        paths.push_back(path);
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    return paths;
}

DropReceiver::DropReceiver(QWidget* parent) : QWidget(parent) {}

bool DropReceiver::Serve(QWidget* window) {
    if (m_serving || window == nullptr) {
        return false;
    }
    m_serving = true;
    m_window = window;
    // A drag over a part of the widget that takes no drops itself (a list's
    // rows, header or scroll bars) goes to the widget.
    window->setAcceptDrops(true);
    window->installEventFilter(this);
    return true;
}

bool DropReceiver::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window) {
        return false;
    }
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (!AcceptAsCopy(drag)) {
                drag->ignore();
            }
            return true;
        }
        case QEvent::DragLeave:
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!AcceptAsCopy(drop)) {
                drop->ignore();
                return true;
            }
            const std::vector<QByteArray> paths = DroppedPaths(drop->mimeData()).value();
            QByteArray text;
            if (paths.size() == 1) {
                text = paths.front();
            } else {
                for (const QByteArray& path : paths) {
                    text += path + "\r\n";
                }
            }
            emit filesDropped(text);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace tolvane::runtime
