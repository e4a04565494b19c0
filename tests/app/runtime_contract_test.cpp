// What the handlers may rely on, checked against both runtimes: the one the
// program uses and the one the handler tests use, so that neither drifts.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controls.h"
#include "main_window.h"
#include "recording_runtime.h"
#include "runtime/drop_receiver.h"
#include "runtime/qt_runtime.h"
#include "runtime/shown_text.h"
#include "support/test_support.h"
#include "url_recorder.h"

namespace tolvane::runtime {
namespace {

namespace c = app::controls;

struct Subject {
    virtual ~Subject() = default;
    virtual Runtime& Get() = 0;
};

struct QtSubject : Subject {
    app::MainWindow window;
    QtRuntime runtime{window};
    Runtime& Get() override { return runtime; }
};

struct RecordingSubject : Subject {
    test::RecordingRuntime runtime;
    Runtime& Get() override { return runtime; }
};

struct RuntimeKind {
    const char* name;
    std::unique_ptr<Subject> (*make)();
};

void PrintTo(const RuntimeKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RuntimeContractTest : public testing::TestWithParam<RuntimeKind> {
  protected:
    RuntimeContractTest() : m_subject(GetParam().make()), runtime(m_subject->Get()) {}

  private:
    std::unique_ptr<Subject> m_subject;

  protected:
    Runtime& runtime;
};

TEST_P(RuntimeContractTest, ProgressBarClampsItsPosition) {
    for (const auto& [set, shown] : {std::pair{42, 42}, {-5, 0}, {133, 100}, {100, 100}, {0, 0}}) {
        runtime.SetProperty(c::kProgressBar, Property::Position, int32_t{set});
        EXPECT_EQ(std::get<int32_t>(runtime.GetProperty(c::kProgressBar, Property::Position)),
                  shown)
            << set;
    }
}

TEST_P(RuntimeContractTest, CaptionsVisibilityAndDisablingReadBackAsSet) {
    runtime.SetProperty(c::kFolderLabel, Property::Caption, std::string("/图片/缩小后图/"));
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kFolderLabel, Property::Caption)),
              "/图片/缩小后图/");
    runtime.SetProperty(c::kMainWindow, Property::Caption, std::string("Tolvane --> 处理中..."));
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kMainWindow, Property::Caption)),
              "Tolvane --> 处理中...");
    runtime.SetProperty(c::kHintLabel, Property::Visible, false);
    EXPECT_FALSE(std::get<bool>(runtime.GetProperty(c::kHintLabel, Property::Visible)));
    runtime.SetProperty(c::kHintLabel, Property::Visible, true);
    EXPECT_TRUE(std::get<bool>(runtime.GetProperty(c::kHintLabel, Property::Visible)));
    runtime.SetProperty(c::kStartButton, Property::Disabled, true);
    EXPECT_TRUE(std::get<bool>(runtime.GetProperty(c::kStartButton, Property::Disabled)));
    runtime.SetProperty(c::kStartButton, Property::Disabled, false);
    EXPECT_FALSE(std::get<bool>(runtime.GetProperty(c::kStartButton, Property::Disabled)));
}

TEST_P(RuntimeContractTest, ListCellsOutsideTheRowsReadEmpty) {
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 0);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 1), "");
    runtime.ListAppendRow(c::kFileList);
    runtime.ListAppendRow(c::kFileList);
    runtime.ListSetCell(c::kFileList, 1, 0, "b.png");
    runtime.ListSetCell(c::kFileList, 1, 1, "/图/b.png");
    runtime.ListSetCell(c::kFileList, 5, 0, "nowhere");
    EXPECT_EQ(runtime.ListRowCount(c::kFileList), 2);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 0), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 0), "b.png");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 1), "/图/b.png");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 2, 0), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 2), "");
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, -1, 0), "");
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
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 0), name);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 0, 1), folder + name);
    EXPECT_EQ(runtime.ListGetCell(c::kFileList, 1, 1), broken);
    const std::string output = folder + "缩小后图/";
    runtime.SetProperty(c::kFolderLabel, Property::Caption, output);
    EXPECT_EQ(std::get<std::string>(runtime.GetProperty(c::kFolderLabel, Property::Caption)),
              output);
}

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
    EXPECT_EQ(seen.size(), 1u);
}

TEST_P(RuntimeContractTest, AReceiverServesOneWindowOnly) {
    const NativeWindow list = runtime.NativeHandle(c::kFileList);
    ASSERT_NE(list, 0u);
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, 0));
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, list + 0x10000));
    EXPECT_TRUE(runtime.RegisterDropWindow(c::kDropReceiver, list));
    EXPECT_FALSE(runtime.RegisterDropWindow(c::kDropReceiver, list));
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, RuntimeContractTest,
    testing::Values(RuntimeKind{"Qt", [] { return std::unique_ptr<Subject>(new QtSubject); }},
                    RuntimeKind{"Recording",
                                [] { return std::unique_ptr<Subject>(new RecordingSubject); }}),
    [](const testing::TestParamInfo<RuntimeKind>& info) { return std::string(info.param.name); });

// ---- What only the Qt runtime does ----

class QtRuntimeTest : public testing::Test {
  protected:
    app::MainWindow window;
    QtRuntime runtime{window};
    test::ScopedTempDir folder;
};

TEST_F(QtRuntimeTest, CreateFolderMakesOneLevelOnly) {
    EXPECT_TRUE(runtime.CreateFolder(folder.File("缩小后图/")));
    EXPECT_TRUE(test::PathExists(folder.File("缩小后图")));
    EXPECT_FALSE(runtime.CreateFolder(folder.File("缩小后图")));  // exists already
    EXPECT_FALSE(runtime.CreateFolder(folder.File("missing/child")));
    EXPECT_FALSE(test::PathExists(folder.File("missing")));
    EXPECT_FALSE(runtime.CreateFolder(""));
}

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

    QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
    EXPECT_FALSE(runtime.PumpPendingMessages());
    EXPECT_FALSE(runtime.PumpPendingMessages());
}

TEST_F(QtRuntimeTest, CreateFolderTakesThePathsBytes) {
    const std::string gbk = folder.File("\xBC\xD9\xC6\xDA");  // 假期 in GBK
    EXPECT_TRUE(runtime.CreateFolder(gbk));
    EXPECT_THAT(test::ListFolder(folder.Path()), testing::ElementsAre("\xBC\xD9\xC6\xDA"));
}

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

TEST_F(QtRuntimeTest, WorkRunsBesideTheWindowAndHeldHandlersRunAtThePump) {
    window.show();
    std::vector<std::string> seen;
    runtime.Bind(c::kClearButton, Event::Clicked,
                 [&](std::string_view) { seen.push_back("clear"); });
    auto* clear = window.findChild<QPushButton*>(QString::fromUtf8(c::kClearButton.data()));
    ASSERT_NE(clear, nullptr);
    std::thread::id worker;
    runtime.RunWhilePainting([&] {
        worker = std::this_thread::get_id();
        // A click that reaches the button meanwhile, by whatever way.
        QMetaObject::invokeMethod(clear, &QPushButton::click, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            clear, [&] { seen.push_back("posted"); }, Qt::BlockingQueuedConnection);
    });
    EXPECT_NE(worker, std::this_thread::get_id());
    // The work's own posted call ran while it waited; the click's handler
    // waits for the pump.
    EXPECT_EQ(seen, std::vector<std::string>{"posted"});
    EXPECT_TRUE(runtime.PumpPendingMessages());
    EXPECT_EQ(seen, (std::vector<std::string>{"posted", "clear"}));
}

TEST_F(QtRuntimeTest, ShellOpenHandsTheFolderToTheDesktopOpener) {
    test::UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "Open");
    runtime.ShellOpen("/图片/缩小后图/");
    runtime.ShellOpen("");
    runtime.ShellOpen("/\xBC\xD9\xC6\xDA/缩小后图/");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(recorder.urls.size(), 2u);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QStringLiteral("/图片/缩小后图/")));
    // The GBK folder's bytes go to the opener as they are.
    EXPECT_EQ(recorder.urls[1].toEncoded(),
              "file:///%BC%D9%C6%DA/%E7%BC%A9%E5%B0%8F%E5%90%8E%E5%9B%BE/");
}

// ---- Texts that are paths ----

struct ShownCase {
    const char* name;
    std::string bytes;
    const char* shown;
};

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

struct UriCase {
    const char* name;
    QByteArray uriList;
    std::vector<QByteArray> paths;  // none: the drop is refused
};

// Hands out its URI list as the bytes that came, as a drop from another
// program does (QMimeData::setData would parse it into URLs).
class RawUriList : public QMimeData {
  public:
    explicit RawUriList(QByteArray list) : m_list(std::move(list)) {}
    QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }
    bool hasFormat(const QString& format) const override {
        return format == QStringLiteral("text/uri-list");
    }

  protected:
    QVariant retrieveData(const QString& format, QMetaType /*type*/) const override {
        return hasFormat(format) ? QVariant(m_list) : QVariant();
    }

  private:
    QByteArray m_list;
};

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
        if (expected.paths.empty()) {
            EXPECT_FALSE(paths.has_value());
        } else {
            ASSERT_TRUE(paths.has_value());
            EXPECT_EQ(*paths, expected.paths);
        }
    }
    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.jpg"));
    EXPECT_FALSE(DroppedPaths(&text).has_value());
}

}  // namespace
}  // namespace tolvane::runtime
