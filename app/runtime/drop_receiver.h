#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QPointer>
#include <QWidget>

class QMimeData;

namespace tolvane::runtime {

// The window's receiver of files dropped from the file manager. It is a
// hidden control of its own; once it serves a widget, drops of local files
// anywhere on that widget (its header and scroll bars too) raise
// filesDropped with one path alone, or with each path followed by CR LF.
// The paths are the file system's bytes as the file manager sent them. Text,
// links and remote URLs are refused.
class DropReceiver : public QWidget {
    Q_OBJECT

  public:
    explicit DropReceiver(QWidget* parent = nullptr);

    // Refused when the receiver serves a widget already.
    bool Serve(QWidget* window);

  signals:
    void filesDropped(const QByteArray& paths);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> m_window;
    bool m_serving = false;
};

// The local paths of a drop, each the percent-decoded bytes of its file URI,
// never read through a QString, so that a name that is not UTF-8 keeps its
// bytes. None when the drop holds no URI or anything but local files.
std::optional<std::vector<QByteArray>> DroppedPaths(const QMimeData* data);

}  // namespace tolvane::runtime
