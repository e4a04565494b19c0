#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include "handlers.h"
#include "main_window.h"
#include "message_boxes.h"
#include "runtime/qt_runtime.h"
#include "support/test_support.h"
#include "url_recorder.h"

class QImage;
class QLineEdit;
class QTreeWidget;
class QVariant;

namespace tolvane::test {

QString Q(std::string_view text);
std::string S(const QString& text);
QList<QUrl> FileUrls(const std::vector<std::string>& paths);
// A file URI list as a file manager sends it: every path's bytes
// percent-encoded as they are, whatever their encoding.
QByteArray UriList(const std::vector<std::string>& paths);

// How a list row's text is drawn, told apart as a user tells colours apart:
// by hue, for the shades are the runtime's to choose.
enum class Shade { Plain, Red, DarkOrange, Other };
// Of a row's foreground brush; none is the list's own text colour.
Shade ShadeOf(const QVariant& foreground);

// Kept for a person to look at, when TOLVANE_WINDOW_SHOTS names a folder,
// as <platform>-<name>.png.
void Keep(const QImage& shot, const char* name);

// The real window with the program's runtime, handlers and converter, shown
// and active, with the file manager replaced by a recorder of the URLs it
// would have been asked to open.
class WindowTest : public testing::Test {
  protected:
    WindowTest();
    ~WindowTest() override;

    template <typename Widget>
    Widget* Find(std::string_view name) {
        Widget* widget = window.findChild<Widget*>(Q(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QTreeWidget* List();
    QLineEdit* QualityBox();
    std::string LabelText(std::string_view name);
    runtime::QtRuntime& Runtime() { return m_runtime; }

    // Drags the data over the window to the centre of `onto` and drops it
    // there, the way the window system delivers a drop: to the top-level
    // window, which finds the widget under the point. Returns whether the
    // drop was taken, as a copy.
    bool DropData(const QMimeData& data, QWidget* onto);
    bool DropFiles(const std::vector<std::string>& paths, QWidget* onto = nullptr);
    std::vector<std::string> ListedPaths();
    // How the list shows a row, and its tooltip.
    Shade RowShade(int row);
    std::string RowTooltip(int row);
    void Click(std::string_view button);

    UrlRecorder opened;
    MessageBoxes boxes;
    app::MainWindow window;
    ScopedTempDir folder;
    // Run on the conversion's worker thread before and after each file
    // converts.
    std::function<void()> beforeConvert;
    std::function<void()> afterConvert;

  private:
    runtime::QtRuntime m_runtime;
    app::Handlers m_handlers;
};

}  // namespace tolvane::test
