// What the handlers may rely on, checked against both runtimes: the one the
// program uses and the one the handler tests use, so that neither drifts.
#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QBrush>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMimeData>
#include <QHelpEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controls.h"
#include "main_window.h"
#include "message_boxes.h"
#include "recording_runtime.h"
#include "runtime/drop_receiver.h"
#include "runtime/qt_runtime.h"
#include "runtime/shown_text.h"
#include "support/test_support.h"
#include "url_recorder.h"
#include "window_fixture.h"

namespace tolvane::runtime {
namespace {

namespace c = app::controls;

using test::Shade;
using test::ShadeOf;

// A runtime-neutral reading of one row, so the Qt widgets and the recorded marks can be compared
// with a single equality; the default value (plain, no tooltip) is what an unmarked or missing row
// must read as.
struct RowLook {
    Shade shade = Shade::Plain;
    std::string tooltip;
    bool operator==(const RowLook&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages; the
// shade prints as its underlying integer because Shade has no printer of its own here.
void PrintTo(const RowLook& look, std::ostream* out) {
    *out << static_cast<int>(look.shade) << " \"" << look.tooltip << "\"";
}

// The contract tests reach each runtime through this adapter. Get gives the Runtime whose
// operations are exercised. LookOf and Warnings read back what the runtime did: from real widgets
// for Qt, and from stored state for the recording runtime.
struct Subject {
    virtual ~Subject() = default;
    virtual Runtime& Get() = 0;
    // How the runtime shows a row of the file list.
    virtual RowLook LookOf(int32_t row) = 0;
    // Title and text of each warning box shown so far.
    virtual std::vector<std::pair<std::string, std::string>> Warnings() = 0;
};

// Members are built in declaration order, boxes, then window, then runtime, and destroyed in
// reverse. So the runtime, which is given the window, goes away before that window does.
struct QtSubject : Subject {
    test::MessageBoxes boxes;
    app::MainWindow window;
    QtRuntime runtime{window};
    Runtime& Get() override { return runtime; }
    RowLook LookOf(int32_t row) override {
        // The list is looked up by its object name, taken from the shared control constants, so
        // both runtimes address the same control.
        auto* list = window.findChild<QTreeWidget*>(QString::fromUtf8(c::kFileList.data()));
        QTreeWidgetItem* item = list->topLevelItem(row);
        // A row past the end, or a negative one, has no item and reads as the default RowLook.
        // That matches RecordingRuntime::MarkOf for rows that are gone.
        if (item == nullptr) {
            return {};
        }
        // The whole row is marked: every cell alike.
        for (int column = 1; column < list->columnCount(); ++column) {
            // Each further column is checked against column 0, so a runtime that coloured or
            // tooltipped only the first cell fails here, not silently.
            EXPECT_EQ(item->data(column, Qt::ForegroundRole), item->data(0, Qt::ForegroundRole));
            EXPECT_EQ(item->toolTip(column), item->toolTip(0));
        }
        // Once the loop has shown all cells agree, column 0 stands for the row; the tooltip is
        // turned into UTF-8 bytes for comparison.
        return {ShadeOf(item->data(0, Qt::ForegroundRole)), item->toolTip(0).toStdString()};
    }
    std::vector<std::pair<std::string, std::string>> Warnings() override {
        std::vector<std::pair<std::string, std::string>> shown;
        for (const test::MessageBoxes::Seen& box : boxes.seen) {
            shown.emplace_back(box.title.toStdString(), box.text.toStdString());
        }
        return shown;
    }
};

// Reads marks and warnings straight from the recording runtime's public state, so looking does not
// add lines to its log.
struct RecordingSubject : Subject {
    test::RecordingRuntime runtime;
    Runtime& Get() override { return runtime; }
    RowLook LookOf(int32_t row) override {
        const test::RecordingRuntime::RowMark mark = runtime.MarkOf(c::kFileList, row);
        // Indexed by RowColour's underlying value in the order Plain, Red, DarkOrange. A change to
        // that enum's order or members must be mirrored here, or rows would read with the wrong
        // shade.
        const Shade shades[] = {Shade::Plain, Shade::Red, Shade::DarkOrange};
        return {shades[static_cast<int>(mark.colour)], mark.tooltip};
    }
    std::vector<std::pair<std::string, std::string>> Warnings() override {
        std::vector<std::pair<std::string, std::string>> shown;
        for (const test::RecordingRuntime::Warning& box : runtime.warningsShown) {
            shown.emplace_back(box.title, box.text);
        }
        return shown;
    }
};

// The test parameter: name becomes the instantiated test's suffix and its printed form, and make
// builds a fresh Subject for each test so no state leaks between them.
struct RuntimeKind {
    const char* name;
    std::unique_ptr<Subject> (*make)();
};

void PrintTo(const RuntimeKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RuntimeContractTest : public testing::TestWithParam<RuntimeKind> {
  protected:
    // Members initialise in declaration order, not initialiser-list order; m_subject is declared
    // first, so it exists before runtime binds to the Runtime it owns.
    RuntimeContractTest() : m_subject(GetParam().make()), runtime(m_subject->Get()) {}

    // Gives tests the runtime-specific readers (LookOf, Warnings) without exposing the owning
    // pointer.
    Subject& Under() { return *m_subject; }

  private:
    // Declared above runtime so it is built first and destroyed last; moving it below would leave
    // the reference bound to an object not yet made.
    std::unique_ptr<Subject> m_subject;

  protected:
    // A reference into m_subject, valid for the whole fixture lifetime.
    Runtime& runtime;
};

// Each pair is (value set, value read back): -5 reads 0 and 133 reads 100, so both runtimes clamp
// to 0..100, while 0, 42 and 100 pass through unchanged.
TEST_P(RuntimeContractTest, ProgressBarClampsItsPosition) {
    for (const auto& [set, shown] : {std::pair{42, 42}, {-5, 0}, {133, 100}, {100, 100}, {0, 0}}) {
        // int32_t{set} makes the Value hold the int32_t alternative, which the std::get below
        // requires.
        runtime.SetProperty(c::kProgressBar, Property::Position, int32_t{set});
        EXPECT_EQ(std::get<int32_t>(runtime.GetProperty(c::kProgressBar, Property::Position)),
                  shown)
            << set;
    }
}

// std::string is spelled out so each caption is stored as the string alternative of Value.
TEST_P(RuntimeContractTest, CaptionsVisibilityAndDisablingReadBackAsSet) {
    runtime.SetProperty(c::kFolderLabel, Property::Caption, std::string("/图片/缩小后图/"));
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kFolderLabel, Property::Caption)),
              "/图片/缩小后图/");
    runtime.SetProperty(c::kMainWindow, Property::Caption, std::string("Tolvane --> 处理中..."));
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kMainWindow, Property::Caption)),
              "Tolvane --> 处理中...");
    // Each flag is set both ways so a runtime whose default already matched cannot pass by chance.
    runtime.SetProperty(c::kHintLabel, Property::Visible, false);
    EXPECT_FALSE(std::get<bool>(runtime.GetProperty(c::kHintLabel, Property::Visible)));
    runtime.SetProperty(c::kHintLabel, Property::Visible, true);
    EXPECT_TRUE(std::get<bool>(runtime.GetProperty(c::kHintLabel, Property::Visible)));
    runtime.SetProperty(c::kStartButton, Property::Disabled, true);
    EXPECT_TRUE(std::get<bool>(runtime.GetProperty(c::kStartButton, Property::Disabled)));
    runtime.SetProperty(c::kStartButton, Property::Disabled, false);
    EXPECT_FALSE(std::get<bool>(runtime.GetProperty(c::kStartButton, Property::Disabled)));
}

// Reads before any row, past the last row, past the second column and at -1 must all give empty
// text rather than fail.
TEST_P(RuntimeContractTest, ListCellsOutsideTheRowsReadEmpty) {
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 0);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 1), "");
    runtime.ListAppendRow(c::kFileList);
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 1, 0, "b.png");
    runtime.ListSetCell(c::kFileList, 1, 1, "/图/b.png");
    // A write to a row that does not exist is dropped: it neither adds rows (the count stays 2)
    // nor lands anywhere.
    runtime.ListSetCell(c::kFileList, 5, 0, "nowhere");
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 2);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 0), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 0), "b.png");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 1), "/图/b.png");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 2, 0), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 2), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, -1, 0), "");
    // After clearing, the old row 1 must read empty too, so cleared rows leave no text behind.
    runtime.ListClear(c::kFileList);
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 0);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 0), "");
}

// A path is bytes: a name made on a GBK system reads back as it was set,
// whatever the window shows for it.
TEST_P(RuntimeContractTest, PathsReadBackAsTheBytesTheyWereSetWith) {
    const std::string folder = "/\xBC\xD9\xC6\xDA/";            // 假期 in GBK
    const std::string name = "\xB2\xE2\xCA\xD4.jpg";            // 测试.jpg in GBK
    const std::string broken = "/a\xFF\x80\xE5/b\xC0\xAF.png";  // no encoding at all
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 0, 0, name);
    runtime.ListSetCell(c::kFileList, 0, 1, folder + name);
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 1, 1, broken);
    // Both runtimes must return exactly the bytes given, even though the Qt runtime shows a
    // decoded form of them on screen.
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 0), name);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 1), folder + name);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 1), broken);
    // A caption that mixes a non-UTF-8 folder with a UTF-8 tail must also round-trip byte for
    // byte.
    const std::string output = folder + "缩小后图/";
    runtime.SetProperty(c::kFolderLabel, Property::Caption, output);
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kFolderLabel, Property::Caption)),
              output);
}

// The handler reads the caption itself, so seeing "250" proves SetProperty stored the text first
// and ran the handler synchronously before returning.
TEST_P(RuntimeContractTest, SettingTheEditBoxRunsItsHandlerBeforeReturning) {
    std::vector<std::string> seen;
    runtime.Bind(c::kQualityBox, Event::TextChanged, [&](std::string_view) {
        seen.push_back(
            std::get<std::string>(runtime.GetProperty(c::kQualityBox, Property::Caption)));
    });
    runtime.SetProperty(c::kQualityBox, Property::Caption, std::string("250"));
    EXPECT_EQ(seen, std::vector<std::string>{"250"});
    // An unchanged text is no change.
    runtime.SetProperty(c::kQualityBox, Property::Caption, std::string("250"));
    // The second identical set raised no TextChanged, so the count stays at one.
    EXPECT_EQ(seen.size(), 1u);
}

// A receiver accepts only the list's own handle, and only once. A null handle, some other handle,
// and a repeat of the list's handle are all refused.
TEST_P(RuntimeContractTest, AReceiverServesOneWindowOnly) {
    const NativeWindow list = runtime.NativeHandle(c::kFileList);
    ASSERT_NE(list, 0u);
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, 0));
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, list + 0x10000));
    EXPECT_TRUE(runtime.RegisterDropWindow(c::kDropReceiver, list));
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, list));
}

// Marks are replaced by later marks, leave cell text alone, ignore rows that do not exist, and
// vanish when the list is cleared.
TEST_P(RuntimeContractTest, RowsKeepTheirMarksUntilTheListIsCleared) {
    const RowLook plain;
    const RowLook failed = {Shade::Red, "未能转换：找不到源文件"};
    const RowLook warned = {Shade::DarkOrange, "已转换，但文件不完整，缺失的部分显示为灰色"};
    runtime.ListAppendRow(c::kFileList);
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 1, 0, "b.png");
    // A row that was never marked reads plain.
    EXPECT_EQ(Under().LookOf(1), plain);

    runtime.ListMarkRow(c::kFileList, 1, RowColour::Red, failed.tooltip);
    EXPECT_EQ(Under().LookOf(0), plain);
    EXPECT_EQ(Under().LookOf(1), failed);
    // Marking changes only colour and tooltip; the cell text stays as set.
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 0), "b.png");
    runtime.ListMarkRow(c::kFileList, 1, RowColour::DarkOrange, warned.tooltip);
    EXPECT_EQ(Under().LookOf(1), warned);
    // Plain with an empty tooltip returns the row to exactly the default look.
    runtime.ListMarkRow(c::kFileList, 1, RowColour::Plain, "");
    EXPECT_EQ(Under().LookOf(1), plain);

    // Rows outside the list are left alone.
    runtime.ListMarkRow(c::kFileList, 2, RowColour::Red, "nowhere");
    // Neither out-of-range mark may create rows, as the count check below confirms.
    runtime.ListMarkRow(c::kFileList, -1, RowColour::Red, "nowhere");
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 2);

    // The marks go with the rows; the rows after them start plain.
    runtime.ListMarkRow(c::kFileList, 0, RowColour::Red, failed.tooltip);
    // Row 0 is marked red just before the clear, so a plain row 0 afterwards shows the mark went
    // with the old row.
    runtime.ListClear(c::kFileList);
    runtime.ListAppendRow(c::kFileList);
    EXPECT_EQ(Under().LookOf(0), plain);
}

// ShowWarning blocks until the box is closed; afterwards exactly one box must have shown, with the
// title and multi-line text unchanged.
TEST_P(RuntimeContractTest, WarningBoxReturnsOnceClosed) {
    const std::string text =
        "2 个文件未能转换：\na.png — 文件已损坏（CRC 错误）\nb.jpg — 找不到源文件";
    runtime.ShowWarning("Tolvane", text);
    EXPECT_THAT(Under().Warnings(),
                testing::ElementsAre(std::pair<std::string, std::string>("Tolvane", text)));
}

// Each TEST_P above runs once per runtime, named with the suffix "Qt" or "Recording" by the name
// lambda.
INSTANTIATE_TEST_SUITE_P(
    Runtimes, RuntimeContractTest,
    testing::Values(RuntimeKind{"Qt", [] { return std::unique_ptr<Subject>(new QtSubject); }},
                    RuntimeKind{"Recording",
                                [] { return std::unique_ptr<Subject>(new RecordingSubject); }}),
    [](const testing::TestParamInfo<RuntimeKind>& info) { return std::string(info.param.name); });

// ---- What only the Qt runtime does ----

class QtRuntimeTest : public testing::Test {
  protected:
    // The window is built before the runtime that is given it; folder is a temporary directory for
    // the file-system tests.
    app::MainWindow window;
    QtRuntime runtime{window};
    test::ScopedTempDir folder;
};

// A trailing slash is accepted. An existing folder, a missing parent and an empty path all fail,
// and the failed nested call must not create the parent.
TEST_F(QtRuntimeTest, CreateFolderMakesOneLevelOnly) {
    EXPECT_TRUE(runtime.CreateFolder(folder.File("缩小后图/")));
    EXPECT_TRUE(test::PathExists(folder.File("缩小后图")));
    EXPECT_FALSE(runtime.CreateFolder(folder.File("缩小后图")));  // exists already
    EXPECT_FALSE(runtime.CreateFolder(folder.File("missing/child")));
    EXPECT_FALSE(test::PathExists(folder.File("missing")));
    EXPECT_FALSE(runtime.CreateFolder(""));
}

// A pump drains work queued by earlier work within one call. Once the window has closed it returns
// false, and keeps doing so on later calls.
TEST_F(QtRuntimeTest, PumpRunsQueuedWorkUntilTheWindowCloses) {
    window.show();
    int ran = 0;
    // Work that queues more work: all of it runs within one pump.
    QTimer::singleShot(0, [&] {
        ++ran;
        QTimer::singleShot(0, [&] { ++ran; });
    });
    EXPECT_TRUE(runtime.PumpPendingMessages());
    EXPECT_EQ(ran, 2);

    // Queued, so the close happens inside the following pump rather than now.
    QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
    EXPECT_FALSE(runtime.PumpPendingMessages());
    EXPECT_FALSE(runtime.PumpPendingMessages());
}

// The folder's name on disk must be exactly the bytes passed, with no re-encoding.
TEST_F(QtRuntimeTest, CreateFolderTakesThePathsBytes) {
    const std::string gbk = folder.File("\xBC\xD9\xC6\xDA");  // 假期 in GBK
    EXPECT_TRUE(runtime.CreateFolder(gbk));
    EXPECT_THAT(test::ListFolder(folder.Path()), testing::ElementsAre("\xBC\xD9\xC6\xDA"));
}

// Non-UTF-8 path bytes are shown decoded. Text placed on a label directly, not through the
// runtime, reads back as its UTF-8 form.
TEST_F(QtRuntimeTest, ListAndLabelsShowPathsDecoded) {
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 0, 1, "/\xBC\xD9\xC6\xDA/\xB2\xE2\xCA\xD4.jpg");
    auto* list = window.findChild<QTreeWidget*>(QString::fromUtf8(c::kFileList.data()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("/假期/测试.jpg"));
    runtime.SetProperty(c::kFolderLabel, Property::Caption,
                        std::string("/\xBC\xD9\xC6\xDA/缩小后图/"));
    auto* label = window.findChild<QLabel*>(QString::fromUtf8(c::kFolderLabel.data()));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("/假期/缩小后图/"));
    // Text put there some other way reads as what it shows.
    label->setText(QStringLiteral("/别处/"));
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kFolderLabel, Property::Caption)),
              "/别处/");
}

// RunWhilePainting runs its work on another thread. Calls that the work posts to the window run
// while it waits, but bound control handlers are held until PumpPendingMessages.
TEST_F(QtRuntimeTest, WorkRunsBesideTheWindowAndHeldHandlersRunAtThePump) {
    window.show();
    std::vector<std::string> seen;
    runtime.Bind(c::kClearButton, Event::Clicked,
                 [&](std::string_view) { seen.push_back("clear"); });
    auto* clear = window.findChild<QPushButton*>(QString::fromUtf8(c::kClearButton.data()));
    ASSERT_NE(clear, nullptr);
    std::thread::id worker;
    // worker is read after this returns, so the test relies on the call returning only once the
    // work has finished.
    runtime.RunWhilePainting([&] {
        worker = std::this_thread::get_id();
        // A click that reaches the button meanwhile, by whatever way.
        QMetaObject::invokeMethod(clear, &QPushButton::click, Qt::QueuedConnection);
        // A blocking queued call would never return unless the GUI thread keeps serving posted
        // calls during the work, so reaching the next line proves it does.
        QMetaObject::invokeMethod(
            clear, [&] { seen.push_back("posted"); }, Qt::BlockingQueuedConnection);
    });
    // The work did not run on the calling thread.
    EXPECT_NE(worker, std::this_thread::get_id());
    // The work's own posted call ran while it waited; the click's handler
    // waits for the pump.
    EXPECT_EQ(seen, std::vector<std::string>{"posted"});
    // The click queued during the work reaches its bound handler only here, after the posted call.
    EXPECT_TRUE(runtime.PumpPendingMessages());
    EXPECT_EQ(seen, (std::vector<std::string>{"posted", "clear"}));
}

// WCAG's contrast of two colours, 1 to 21.
double Contrast(const QColor& one, const QColor& other) {
    // Relative luminance weights linearised red, green and blue by 0.2126, 0.7152 and 0.0722.
    auto luminance = [](const QColor& colour) {
        auto linear = [](double value) {
            // The sRGB curve is linear below 0.04045 and a 2.4 power above; e.g. 1.0 maps to 1.0
            // and 0.0 to 0.0.
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double a = luminance(one);
    const double b = luminance(other);
    // Lighter over darker, each plus 0.05, so the result is at least 1 whatever the argument
    // order. For white and black: (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A marked row is drawn in its colour, which reads well on the list's white,
// and its tooltip comes up where the pointer rests on it.
TEST_F(QtRuntimeTest, MarkedRowsAreDrawnInTheirColourAndShowTheirTooltip) {
    window.show();
    // Grabbing before the window is exposed could give pixels that were never painted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    runtime.SetProperty(c::kHintLabel, Property::Visible, false);
    for (int32_t row = 0; row < 3; ++row) {
        runtime.ListAppendRow(c::kFileList);
        runtime.ListSetCell(c::kFileList, row, 0, "照片照片照片.jpg");
        runtime.ListSetCell(c::kFileList, row, 1, "/图片/照片照片照片.jpg");
    }
    runtime.ListMarkRow(c::kFileList, 0, RowColour::Red, "未能转换：找不到源文件");
    runtime.ListMarkRow(c::kFileList, 1, RowColour::DarkOrange, "已转换，但文件不完整");
    auto* list = window.findChild<QTreeWidget*>(QString::fromUtf8(c::kFileList.data()));
    ASSERT_NE(list, nullptr);
    // The list's background colour, against which each row's ink is judged.
    const QColor white = list->palette().color(QPalette::Base);
    // Converted to RGB32 so pixelColor reads opaque colours in one known format.
    const QImage image = list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int32_t row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const Shade expected = row == 0 ? Shade::Red : row == 1 ? Shade::DarkOrange : Shade::Plain;
        const QVariant foreground = list->topLevelItem(row)->data(0, Qt::ForegroundRole);
        ASSERT_EQ(ShadeOf(foreground), expected);
        // A plain row has no foreground brush, so the palette's text colour is what it is drawn
        // in.
        const QColor mark = expected == Shade::Plain ? list->palette().color(QPalette::Text)
                                                     : foreground.value<QBrush>().color();
        // 4.5:1 is the WCAG AA minimum for normal text.
        EXPECT_GE(Contrast(mark, white), 4.5);
        // The row's ink is of the mark's hue, with nothing of the list's
        // black text left; a plain row's ink is black.
        const QRect cell = list->visualItemRect(list->topLevelItem(row));
        int coloured = 0;  // red or orange
        int ofTheMark = 0;
        int black = 0;
        // visualItemRect is in logical pixels and the grab is in device pixels. At ratio 2, a row
        // with top 20 and bottom 39 scans y from 40 up to, not including, 80; bottom is inclusive,
        // hence the +1.
        const qreal ratio = image.devicePixelRatio();
        for (int y = int(cell.top() * ratio); y < int((cell.bottom() + 1) * ratio); ++y) {
            // The full width is scanned so both columns' ink is counted.
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                const Shade shade = ShadeOf(QBrush(pixel));
                // Strongly saturated pixels count as coloured only when classed red or orange.
                // Dark unsaturated ones count as black, and light antialiasing pixels count as
                // neither.
                if (pixel.hsvSaturationF() >= 0.5 &&
                    (shade == Shade::Red || shade == Shade::DarkOrange)) {
                    ++coloured;
                    ofTheMark += shade == expected ? 1 : 0;
                } else if (pixel.hsvSaturationF() < 0.5 && pixel.valueF() < 0.5) {
                    ++black;
                }
            }
        }
        // Every coloured pixel must be of the expected shade; a red row with orange pixels fails
        // here.
        EXPECT_EQ(ofTheMark, coloured);
        if (expected == Shade::Plain) {
            EXPECT_EQ(coloured, 0);
            EXPECT_GT(black, 0);
        } else {
            EXPECT_GT(ofTheMark, 0);
            EXPECT_EQ(black, 0);
        }
    }

    // The tooltip event goes synchronously to the viewport at the centre of row 1, the way a
    // resting pointer would trigger it.
    const QRect second = list->visualItemRect(list->topLevelItem(1));
    QHelpEvent hover(QEvent::ToolTip, second.center(),
                     list->viewport()->mapToGlobal(second.center()));
    QCoreApplication::sendEvent(list->viewport(), &hover);
    EXPECT_EQ(QToolTip::text().toStdString(), "已转换，但文件不完整");
    // Hidden again so the tooltip does not stay up into later tests.
    QToolTip::hideText();
}

TEST_F(QtRuntimeTest, ShellOpenHandsTheFolderToTheDesktopOpener) {
    test::UrlRecorder recorder;
    // File URLs are routed to the recorder's "Open" slot, then unset after the calls, so nothing
    // is really opened and later tests are unaffected.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "Open");
    runtime.ShellOpen("/图片/缩小后图/");
    runtime.ShellOpen("");
    runtime.ShellOpen("/\xBC\xD9\xC6\xDA/缩小后图/");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // The empty path opens nothing, so only two URLs are recorded.
    ASSERT_EQ(recorder.urls.size(), 2u);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QStringLiteral("/图片/缩小后图/")));
    // The GBK folder's bytes go to the opener as they are.
    EXPECT_EQ(recorder.urls[1].toEncoded(),
              "file:///%BC%D9%C6%DA/%E7%BC%A9%E5%B0%8F%E5%90%8E%E5%9B%BE/");
}

// ---- Texts that are paths ----

struct ShownCase {
    // bytes is what the runtime is handed; shown is the expected display, written as UTF-8.
    const char* name;
    std::string bytes;
    const char* shown;
};

// ShownMessage decodes word by word, so a non-UTF-8 file name inside a UTF-8 message shows
// correctly, spaces and line breaks stay as they are, and empty input stays empty.
TEST(ShownTextTest, MessagesShowEachWordInItsOwnEncoding) {
    const ShownCase cases[] = {
        {"UTF-8", "1 个文件未能转换：\na.png — 找不到源文件",
         "1 个文件未能转换：\na.png — 找不到源文件"},
        {"GBK name", "1 个文件未能转换：\n\xB2\xE2\xCA\xD4.png — 找不到源文件",
         "1 个文件未能转换：\n测试.png — 找不到源文件"},
        {"GBK name with a space", "\xCE\xD2\xB5\xC4 \xD5\xD5\xC6\xAC.jpg — 文件已损坏",
         "我的 照片.jpg — 文件已损坏"},
        {"empty", "", ""},
        {"spaces and breaks only", " \n ", " \n "},
    };
    for (const ShownCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        // Compared with the UTF-8 reading of the expected literal.
        EXPECT_EQ(ShownMessage(expected.bytes), QString::fromUtf8(expected.shown));
    }
}

// ShownText decodes each slash-separated part on its own, including four-byte GB18030 sequences;
// bare slashes and empty text pass through.
TEST(ShownTextTest, ShowsEachPartInItsOwnEncoding) {
    const ShownCase cases[] = {
        {"UTF-8", "/图片/a.jpg", "/图片/a.jpg"},
        {"GBK name", "/pics/\xB2\xE2\xCA\xD4.jpg", "/pics/测试.jpg"},
        {"GBK folder with a UTF-8 name", "/\xBC\xD9\xC6\xDA/缩小后图/", "/假期/缩小后图/"},
        {"GB18030 four-byte character", "/\x90\x30\x81\x30.png", "/\U00010000.png"},
        {"empty", "", ""},
        {"slashes only", "//", "//"},
    };
    for (const ShownCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(ShownText(expected.bytes), QString::fromUtf8(expected.shown));
    }
    // Bytes that are no text in either encoding still show, as replacement
    // characters, and keep the parts apart.
    const QString broken = ShownText("/a\xFF/b");
    EXPECT_TRUE(broken.startsWith(QStringLiteral("/a")));
    EXPECT_TRUE(broken.endsWith(QStringLiteral("/b")));
}

// One drop's raw text/uri-list bytes and the local paths it must yield.
struct UriCase {
    const char* name;
    QByteArray uriList;
    std::vector<QByteArray> paths;  // none: the drop is refused
};

// Hands out its URI list as the bytes that came, as a drop from another
// program does (QMimeData::setData would parse it into URLs).
class RawUriList : public QMimeData {
  public:
    // Keeps the bytes exactly as given; retrieveData below hands them out unparsed.
    explicit RawUriList(QByteArray list) : m_list(std::move(list)) {}
    QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }
    bool hasFormat(const QString& format) const override {
        return format == QStringLiteral("text/uri-list");
    }

  protected:
    // Returns the raw list for text/uri-list and an invalid QVariant for any other format.
    QVariant retrieveData(const QString& format, QMetaType /*type*/) const override {
        return hasFormat(format) ? QVariant(m_list) : QVariant();
    }

  private:
    QByteArray m_list;
};

// DroppedPaths yields raw path bytes: percent escapes decode to bytes, not to re-encoded text.
// Comment lines and LF-only endings are accepted, and so is the localhost host. One remote,
// non-file or NUL-bearing entry refuses the whole drop, as does an empty list.
TEST(DroppedPathsTest, TakesEachFileUrisBytes) {
    const UriCase cases[] = {
        {"one file", "file:///tmp/a.jpg\r\n", {"/tmp/a.jpg"}},
        {"UTF-8 percent-encoded", "file:///tmp/%E5%9B%BE.png", {"/tmp/图.png"}},
        {"GBK percent-encoded",
         "file:///%BC%D9%C6%DA/%B2%E2.jpg\r\n",
         {"/\xBC\xD9\xC6\xDA/\xB2\xE2.jpg"}},
        {"raw high bytes", "file:///tmp/\xB2\xE2.jpg", {"/tmp/\xB2\xE2.jpg"}},
        {"localhost", "file://localhost/tmp/a.jpg", {"/tmp/a.jpg"}},
        {"several, comments, LF only",
         "# from a file manager\nfile:///a.jpg\nfile:///b%20c.png\n",
         {"/a.jpg", "/b c.png"}},
        {"remote host", "file://elsewhere.example/a.jpg", {}},
        {"web link", "https://example.org/a.jpg", {}},
        {"one bad among good", "file:///a.jpg\r\nhttps://example.org/b.jpg\r\n", {}},
        {"NUL inside", "file:///a%00.jpg", {}},
        {"nothing", "", {}},
    };
    for (const UriCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        const RawUriList data(expected.uriList);
        const std::optional<std::vector<QByteArray>> paths = DroppedPaths(&data);
        // An empty expected list means refusal, so a drop is never accepted with no paths.
        if (expected.paths.empty()) {
            EXPECT_FALSE(paths.has_value());
        } else {
            ASSERT_TRUE(paths.has_value());
            EXPECT_EQ(*paths, expected.paths);
        }
    }
    // Plain text that merely looks like a path carries no uri-list and is refused.
    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.jpg"));
    EXPECT_FALSE(DroppedPaths(&text).has_value());
}

}  // namespace
}  // namespace tolvane::runtime
