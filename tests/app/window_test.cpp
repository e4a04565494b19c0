// The real window on the offscreen platform: drops, typing, clicks, the
// folder chooser and a conversion of real files, with the file manager
// replaced by a recorder of the URLs it would have been asked to open.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHelpEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "controls.h"
#include "engine_bridge.h"
#include "handlers.h"
#include "main_window.h"
#include "runtime/drop_receiver.h"
#include "runtime/folder_chooser.h"
#include "runtime/qt_runtime.h"
#include "support/fixtures.h"
#include "support/test_support.h"
#include "url_recorder.h"
#include "window_fixture.h"
#include "window_test_env.h"

namespace tolvane::app {
namespace {

namespace c = controls;
using test::FileUrls;
using test::Keep;
using test::Q;
using test::S;
using test::Shade;
using testing::ElementsAre;

class WindowTest : public test::WindowTest {
  protected:
    // Clicks the choose button and, once the chooser is up, lets `drive`
    // work it; returns the chooser's title.
    template <typename Drive>
    void ChooseWith(Drive drive) {
        bool driven = false;
        std::function<void()> poll;
        poll = [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (chooser == nullptr) {
                QTimer::singleShot(0, poll);
                return;
            }
            driven = true;
            drive(*chooser);
        };
        QTimer::singleShot(0, poll);
        Click(c::kChooseButton);
        EXPECT_TRUE(driven);
    }
};

// ---- The window as it opens ----

struct ControlCase {
    const char* name;
    const char* kind;
    const char* parent;
    QRect geometry;
    const char* text;
};

TEST_F(WindowTest, ControlsStandAsTheWindowDescriptionGivesThem) {
    const ControlCase cases[] = {
        {"超级列表框1", "QTreeWidget", "主窗口", {8, 8, 208, 336}, ""},
        {"标签2",
         "tolvane::app::WrappedLabel",
         "主窗口",
         {32, 160, 160, 40},
         "请将图片拖入此处\r\n\r\n暂只支持jpg/png格式图片"},
        {"拖放对象1", "tolvane::runtime::DropReceiver", "主窗口", {16, 24, 40, 32}, ""},
        {"分组框1", "QGroupBox", "主窗口", {240, 24, 216, 96}, "Step1：图片质量"},
        {"标签1", "QLabel", "分组框1", {13, 16, 112, 32}, "图片质量（0-100）："},
        {"编辑框1", "QLineEdit", "分组框1", {136, 24, 72, 24}, "60"},
        {"标签3", "QLabel", "分组框1", {8, 61, 192, 24}, "质量越高，文件越大。建议60"},
        {"分组框2", "QGroupBox", "主窗口", {240, 152, 216, 96}, "Step2：保存路径"},
        {"标签4", "tolvane::app::WrappedLabel", "分组框2", {8, 24, 200, 40}, ""},
        {"标签6", "QLabel", "分组框2", {8, 67, 120, 24}, "自动获取，也可手动"},
        {"按钮1", "QPushButton", "分组框2", {136, 66, 72, 24}, "手动选择"},
        {"按钮2", "QPushButton", "主窗口", {240, 280, 72, 48}, "清空"},
        {"按钮3", "QPushButton", "主窗口", {328, 280, 128, 48}, "开始转换"},
        {"进度条1", "QProgressBar", "主窗口", {13, 352, 403, 13}, ""},
        {"标签5", "QLabel", "主窗口", {429, 351, 42, 16}, "0.00 %"},
    };
    for (const ControlCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        QWidget* widget = Find<QWidget>(expected.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), expected.kind);
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromUtf8(expected.parent));
        EXPECT_EQ(widget->geometry(), expected.geometry);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            text = edit->text();
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            text = button->text();
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            text = group->title();
        }
        EXPECT_EQ(S(text), expected.text);
    }
}

TEST_F(WindowTest, OpensFixedSizeCentredWithoutMaximise) {
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tolvane"));
    EXPECT_EQ(window.size(), QSize(481, 370));
    EXPECT_EQ(window.minimumSize(), QSize(481, 370));
    EXPECT_EQ(window.maximumSize(), QSize(481, 370));
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    // Centred with the frame that the window system adds.
    const QPoint offset =
        window.frameGeometry().center() - window.screen()->availableGeometry().center();
    EXPECT_LE(std::abs(offset.x()), 1) << offset.x();
    EXPECT_LE(std::abs(offset.y()), 1) << offset.y();
}

TEST_F(WindowTest, FocusStartsInTheQualityBoxWhichItsLabelNames) {
    EXPECT_EQ(QApplication::focusWidget(), QualityBox());
    EXPECT_EQ(Find<QLabel>("标签1")->buddy(), QualityBox());
    // A screen reader names the box after its label.
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(QualityBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(S(box->text(QAccessible::Name)), "图片质量（0-100）：");
}

TEST_F(WindowTest, StartsEmptyWithTheStartButtonDisabled) {
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_TRUE(Find<QLabel>(c::kHintLabel)->isVisible());
    EXPECT_FALSE(Find<QPushButton>(c::kStartButton)->isEnabled());
    EXPECT_EQ(Find<QProgressBar>(c::kProgressBar)->value(), 0);
    EXPECT_EQ(LabelText(c::kFolderLabel), "");
    // Clicking it does nothing: no run, nothing opened.
    Click(c::kStartButton);
    EXPECT_EQ(LabelText(c::kPercentLabel), "0.00 %");
    EXPECT_TRUE(opened.urls.empty());
}

TEST_F(WindowTest, FileListIsATwoColumnReportThatNeitherSortsNorEdits) {
    QTreeWidget* list = List();
    ASSERT_EQ(list->columnCount(), 2);
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("文件名"));
    EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("路径"));
    EXPECT_EQ(list->columnWidth(0), 100);
    EXPECT_EQ(list->columnWidth(1), 500);
    EXPECT_FALSE(list->rootIsDecorated());
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(WindowTest, OneClickSelectsAWholeRow) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg"), folder.File("b.png")}));
    QTreeWidget* list = List();
    // A click on the path of the second row, the way a user makes it.
    const QRect path = list->visualRect(list->model()->index(1, c::kPathColumn))
                           .intersected(list->viewport()->rect());
    ASSERT_FALSE(path.isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, path.center());
    EXPECT_TRUE(list->selectionModel()->isRowSelected(1, QModelIndex()));
    EXPECT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), 2);
}

TEST_F(WindowTest, HintLiesWhiteInFrontOfTheListAndNotesAreGreen) {
    auto* hint = Find<QLabel>(c::kHintLabel);
    EXPECT_GT(window.children().indexOf(hint), window.children().indexOf(List()));
    EXPECT_TRUE(hint->autoFillBackground());
    EXPECT_EQ(hint->palette().color(QPalette::Window), QColor(Qt::white));
    for (const char* note : {"标签3", "标签6"}) {
        EXPECT_EQ(Find<QLabel>(note)->palette().color(QPalette::WindowText), QColor(0, 128, 0))
            << note;
    }
}

// ---- Drops ----

TEST_F(WindowTest, DroppedPicturesAreListedWithTheAutomaticFolder) {
    const std::vector<std::string> dropped = {folder.File("a.jpg"), folder.File("b.png"),
                                              folder.File("c.gif")};
    ASSERT_TRUE(DropFiles(dropped));
    EXPECT_THAT(ListedPaths(), ElementsAre(dropped[0], dropped[1]));
    EXPECT_EQ(S(List()->topLevelItem(1)->text(c::kNameColumn)), "b.png");
    EXPECT_EQ(LabelText(c::kFolderLabel), folder.Path() + "/缩小后图/");
    EXPECT_FALSE(Find<QLabel>(c::kHintLabel)->isVisible());
    EXPECT_TRUE(Find<QPushButton>(c::kStartButton)->isEnabled());
}

TEST_F(WindowTest, OneDroppedFileComesAsTheBarePath) {
    ASSERT_TRUE(DropFiles({folder.File("只有一个.jpg")}));
    EXPECT_THAT(ListedPaths(), ElementsAre(folder.File("只有一个.jpg")));
}

TEST_F(WindowTest, DropOntoTheHintLabelReachesTheList) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg")}, Find<QLabel>(c::kHintLabel)));
    EXPECT_THAT(ListedPaths(), ElementsAre(folder.File("a.jpg")));
}

// Every part of the list takes drops, not only its rows.
TEST_F(WindowTest, DropsAreTakenAnywhereOnTheList) {
    QTreeWidget* list = List();
    // Enough rows for both scroll bars.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(folder.File("p" + std::to_string(i) + ".jpg"));
    }
    ASSERT_TRUE(DropFiles(many));
    // The list lays itself out a little later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->isVisible(); }));
    ASSERT_TRUE(list->horizontalScrollBar()->isVisible());
    const std::pair<const char*, QWidget*> parts[] = {
        {"rows", list->viewport()},
        {"header", list->header()},
        {"vertical scroll bar", list->verticalScrollBar()},
        {"horizontal scroll bar", list->horizontalScrollBar()},
    };
    int rows = list->topLevelItemCount();
    for (const auto& [name, part] : parts) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(DropFiles({folder.File("a.jpg")}, part));
        EXPECT_EQ(list->topLevelItemCount(), ++rows);
    }
}

TEST_F(WindowTest, DropsOfAnythingButLocalFilesAreRefused) {
    QMimeData text;
    text.setText(Q(folder.File("a.jpg")));
    EXPECT_FALSE(DropData(text, List()->viewport()));

    QMimeData link;
    link.setUrls({QUrl(QStringLiteral("https://example.org/a.jpg"))});
    EXPECT_FALSE(DropData(link, List()->viewport()));

    QMimeData mixed;
    mixed.setUrls({QUrl::fromLocalFile(Q(folder.File("a.jpg"))),
                   QUrl(QStringLiteral("https://example.org/b.jpg"))});
    EXPECT_FALSE(DropData(mixed, List()->viewport()));

    // A file on another machine is no local file, whatever its scheme says.
    QMimeData remote;
    remote.setData(QStringLiteral("text/uri-list"), "file://elsewhere.example/a.jpg\r\n");
    EXPECT_FALSE(DropData(remote, List()->viewport()));

    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_TRUE(Find<QLabel>(c::kHintLabel)->isVisible());
}

TEST_F(WindowTest, DropsElsewhereInTheWindowAreRefused) {
    EXPECT_FALSE(DropFiles({folder.File("a.jpg")}, Find<QPushButton>(c::kClearButton)));
    EXPECT_EQ(List()->topLevelItemCount(), 0);
}

// ---- Quality box ----

struct TypingCase {
    const char* keys;
    const char* whileTyping;
    const char* afterLeaving;
};

TEST_F(WindowTest, QualityBoxTakesOnlyIntegerKeysAndNormalisesOnLeaving) {
    const TypingCase cases[] = {
        {"-3", "0", ""},         // below 0 becomes "0" at once, then 0 shows empty
        {"250", "100", "100"},   // clamped with the third digit
        {"a1b2 .", "12", "12"},  // letters, space and point are not typed
        {"45-", "45-", "45"},    // "-" is typed, the leading integer stays
        {"0", "0", ""},          // 0 shows as an empty box
    };
    QLineEdit* box = QualityBox();
    for (const TypingCase& expected : cases) {
        SCOPED_TRACE(expected.keys);
        box->setFocus();
        ASSERT_TRUE(box->hasFocus());
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, QString::fromUtf8(expected.keys));
        EXPECT_EQ(S(box->text()), expected.whileTyping);
        QTest::keyClick(box, Qt::Key_Tab);
        ASSERT_FALSE(box->hasFocus());
        EXPECT_EQ(S(box->text()), expected.afterLeaving);
    }
}

struct ModifiedKeyCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* text;  // what the key would type
    const char* shown;
};

// Only Ctrl and Ctrl+Shift make shortcuts; with any other modifier a key
// types its character, and the box takes digits and "-" alone.
TEST_F(WindowTest, QualityBoxFiltersTypedCharactersWhateverTheModifier) {
    const ModifiedKeyCase cases[] = {
        {"Alt+letter", Qt::Key_A, Qt::AltModifier, "a", ""},
        {"Alt+Shift+letter", Qt::Key_A, Qt::AltModifier | Qt::ShiftModifier, "A", ""},
        {"AltGr", Qt::Key_At, Qt::GroupSwitchModifier, "@", ""},
        {"Meta+letter", Qt::Key_X, Qt::MetaModifier, "x", ""},
        {"Ctrl+Alt", Qt::Key_E, Qt::ControlModifier | Qt::AltModifier, "e", ""},
        {"Shift+letter", Qt::Key_A, Qt::ShiftModifier, "A", ""},
        {"Alt+digit", Qt::Key_7, Qt::AltModifier, "7", "7"},
        {"keypad digit", Qt::Key_5, Qt::KeypadModifier, "5", "5"},
        {"keypad minus", Qt::Key_Minus, Qt::KeypadModifier, "-", "-"},
        {"Ctrl+letter", Qt::Key_B, Qt::ControlModifier, "b", ""},
        {"Ctrl+Shift+letter", Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier, "B", ""},
    };
    QLineEdit* box = QualityBox();
    for (const ModifiedKeyCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        box->setFocus();
        box->clear();
        QKeyEvent press(QEvent::KeyPress, expected.key, expected.modifiers,
                        QString::fromUtf8(expected.text));
        QCoreApplication::sendEvent(box, &press);
        EXPECT_EQ(S(box->text()), expected.shown);
    }
}

TEST_F(WindowTest, ControlKeysWorkInTheQualityBox) {
    QLineEdit* box = QualityBox();
    box->setFocus();
    box->end(false);
    QTest::keyClick(box, Qt::Key_Backspace);
    EXPECT_EQ(S(box->text()), "6");
    QTest::keyClick(box, Qt::Key_Home);
    QTest::keyClicks(box, QStringLiteral("9"));
    EXPECT_EQ(S(box->text()), "96");
}

TEST_F(WindowTest, InputMethodTextIsFilteredLikeTyping) {
    QLineEdit* box = QualityBox();
    box->setFocus();
    box->clear();
    // Full-width digits from a Chinese input method are no digits to type.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("a５1b-"));
    QCoreApplication::sendEvent(box, &commit);
    EXPECT_EQ(S(box->text()), "1-");
}

struct PasteCase {
    const char* pasted;
    const char* shown;
    const char* afterLeaving;
};

// A file manager sends a file drop with its path as text too; the quality
// box must not take it as typing.
TEST_F(WindowTest, FilesDroppedOnTheQualityBoxAreRefused) {
    QMimeData data;
    data.setUrls(FileUrls({"/tmp/a.jpg"}));
    data.setText(QStringLiteral("/tmp/a.jpg"));
    EXPECT_FALSE(DropData(data, QualityBox()));
    EXPECT_EQ(S(QualityBox()->text()), "60");
    EXPECT_EQ(List()->topLevelItemCount(), 0);
}

TEST_F(WindowTest, PastedTextIsNotFilteredButClamped) {
    const PasteCase cases[] = {
        {"abc", "abc", ""},                       // its number is 0
        {"1e3", "100", "100"},                    // its number is 1000
        {"100.00000005", "100.00000005", "100"},  // within the clamp's tolerance
        {"６０", "６０", ""},                     // no leading ASCII integer
    };
    QLineEdit* box = QualityBox();
    for (const PasteCase& expected : cases) {
        SCOPED_TRACE(expected.pasted);
        box->setFocus();
        box->selectAll();
        QApplication::clipboard()->setText(QString::fromUtf8(expected.pasted));
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(S(box->text()), expected.shown);
        QTest::keyClick(box, Qt::Key_Tab);
        EXPECT_EQ(S(box->text()), expected.afterLeaving);
    }
}

// ---- Choose and clear ----

TEST_F(WindowTest, ChooserStartsAtTheDesktopAndListsFiles) {
    ChooseWith([&](QFileDialog& chooser) {
        EXPECT_EQ(S(chooser.windowTitle()), "保存路径");
        EXPECT_EQ(chooser.fileMode(), QFileDialog::Directory);
        EXPECT_FALSE(chooser.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(chooser.isModal());
        EXPECT_EQ(S(chooser.directory().absolutePath()), test::TestDesktop());
        EXPECT_NE(chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")), nullptr);
        chooser.reject();
    });
}

TEST_F(WindowTest, TypedFolderBecomesTheOutputFolderWithoutTrailingSlash) {
    std::filesystem::create_directory(folder.File("out"));
    ChooseWith([&](QFileDialog& chooser) {
        auto* path = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(path, nullptr);
        path->setText(Q(folder.File("out") + "/"));
        QTest::keyClick(path, Qt::Key_Return);
    });
    EXPECT_EQ(LabelText(c::kFolderLabel), folder.File("out"));
}

TEST_F(WindowTest, CancelledChoiceKeepsTheFolder) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg")}));
    ChooseWith([](QFileDialog& chooser) { QTest::keyClick(&chooser, Qt::Key_Escape); });
    EXPECT_EQ(LabelText(c::kFolderLabel), folder.Path() + "/缩小后图/");
}

TEST_F(WindowTest, ChosenFileIsTakenAsTheFolder) {
    test::WriteFileBytes(folder.File("notes.txt"), {'x'});
    ChooseWith([&](QFileDialog& chooser) {
        auto* path = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(path, nullptr);
        path->setText(Q(folder.File("notes.txt")));
        QTest::keyClick(path, Qt::Key_Return);
    });
    EXPECT_EQ(LabelText(c::kFolderLabel), folder.File("notes.txt"));
}

TEST_F(WindowTest, ClearEmptiesTheListButKeepsThePercentLabel) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg"), folder.File("b.png")}));
    Find<QLabel>(c::kPercentLabel)->setText(QStringLiteral("100 %"));
    Find<QProgressBar>(c::kProgressBar)->setValue(100);
    Click(c::kClearButton);
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_TRUE(Find<QLabel>(c::kHintLabel)->isVisible());
    EXPECT_EQ(LabelText(c::kFolderLabel), "");
    EXPECT_EQ(Find<QProgressBar>(c::kProgressBar)->value(), 0);
    EXPECT_FALSE(Find<QPushButton>(c::kStartButton)->isEnabled());
    EXPECT_EQ(LabelText(c::kPercentLabel), "100 %");
}

// ---- Conversion ----

class ConversionTest : public WindowTest {
  protected:
    ConversionTest() {
        test::WriteJpeg(folder.File("a.jpg"), test::MakePattern(64, 48, 3));
        test::PngFixture png;
        png.width = 32;
        png.height = 16;
        png.colorType = 2;  // RGB
        const test::Picture pattern = test::MakePattern(32, 16, 3);
        png.samples = pattern.samples;
        test::WritePng(folder.File("b.png"), png);
    }

    std::string Output(const std::string& name) { return folder.Path() + "/缩小后图/" + name; }

    test::PrivateTempFolder scratch;
};

TEST_F(ConversionTest, RunWritesJpegsIntoTheAutomaticFolderAndOpensIt) {
    const std::vector<uint8_t> jpegBefore = test::ReadFileBytes(folder.File("a.jpg"));
    const std::vector<uint8_t> pngBefore = test::ReadFileBytes(folder.File("b.png"));
    ASSERT_TRUE(DropFiles({folder.File("a.jpg"), folder.File("gone.jpg"), folder.File("b.png")}));

    Click(c::kStartButton);

    const test::Picture a = test::ReadJpeg(Output("a.jpg"));
    EXPECT_EQ(a.width, 64);
    EXPECT_EQ(a.height, 48);
    // The PNG keeps its name and holds JPEG data.
    const test::Picture b = test::ReadJpeg(Output("b.png"));
    EXPECT_EQ(b.width, 32);
    EXPECT_EQ(b.height, 16);
    // A missing file yields nothing, and the run goes on past it; at the
    // end the window says so.
    EXPECT_FALSE(test::PathExists(Output("gone.jpg")));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(S(boxes.seen[0].text), "1 个文件未能转换：\ngone.jpg — 找不到源文件");
    EXPECT_THAT(test::ListFolder(folder.Path() + "/缩小后图"), ElementsAre("a.jpg", "b.png"));

    EXPECT_EQ(test::ReadFileBytes(folder.File("a.jpg")), jpegBefore);
    EXPECT_EQ(test::ReadFileBytes(folder.File("b.png")), pngBefore);
    EXPECT_EQ(Find<QProgressBar>(c::kProgressBar)->value(), 100);
    EXPECT_EQ(LabelText(c::kPercentLabel), "100 %");
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tolvane"));
    EXPECT_THAT(opened.urls, ElementsAre(QUrl::fromLocalFile(Q(Output("")))));
}

// A name made on a GBK system is no UTF-8. It keeps its bytes from the drop
// to the converted file and the folder opened at the end, and shows decoded.
TEST_F(ConversionTest, NameThatIsNotUtf8ConvertsUnderItsOwnBytes) {
    const std::string pictures = folder.File("\xBC\xD9\xC6\xDA");  // 假期 in GBK
    const std::string name = "\xB2\xE2\xCA\xD4.jpg";               // 测试.jpg in GBK
    std::filesystem::create_directory(pictures);
    test::WriteJpeg(pictures + "/" + name, test::MakePattern(24, 16, 3));
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), test::UriList({pictures + "/" + name}));
    ASSERT_TRUE(DropData(data, List()->viewport()));

    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(S(List()->topLevelItem(0)->text(c::kNameColumn)), "测试.jpg");
    EXPECT_EQ(S(List()->topLevelItem(0)->text(c::kPathColumn)), folder.Path() + "/假期/测试.jpg");
    EXPECT_EQ(LabelText(c::kFolderLabel), folder.Path() + "/假期/缩小后图/");

    Click(c::kStartButton);

    const std::string outputs = pictures + "/缩小后图";
    EXPECT_THAT(test::ListFolder(outputs), ElementsAre(name));
    EXPECT_EQ(test::ReadJpeg(outputs + "/" + name).width, 24);
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0].toEncoded(),
              "file://" + QByteArray::fromStdString(outputs + "/").toPercentEncoding("/"));
}

TEST_F(ConversionTest, RunUsesTheQualityInTheBox) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg")}));
    Click(c::kStartButton);
    // libjpeg scales its base tables by 200 - 2q percent: 16 * 80 % rounds to 13.
    EXPECT_EQ(test::ReadJpegInfo(Output("a.jpg")).luminanceQuant[0], 13);

    QLineEdit* box = QualityBox();
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("90"));
    Click(c::kStartButton);
    EXPECT_EQ(test::ReadJpegInfo(Output("a.jpg")).luminanceQuant[0], 3);  // 16 * 20 %
}

TEST_F(ConversionTest, EmptyQualityConvertsNothing) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg")}));
    QualityBox()->clear();
    Click(c::kStartButton);
    EXPECT_TRUE(test::ListFolder(folder.Path() + "/缩小后图").empty());
    EXPECT_EQ(opened.urls.size(), 1u);
}

// Choosing the pictures' own folder shrinks them in place: each file is
// replaced by its JPEG, and only once that JPEG is complete.
TEST_F(ConversionTest, RunIntoThePicturesOwnFolderReplacesThemWithTheirJpeg) {
    ASSERT_TRUE(DropFiles({folder.File("b.png")}));
    ChooseWith([&](QFileDialog& chooser) {
        auto* path = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(path, nullptr);
        path->setText(Q(folder.Path()));
        QTest::keyClick(path, Qt::Key_Return);
    });
    ASSERT_EQ(LabelText(c::kFolderLabel), folder.Path());
    Click(c::kStartButton);
    const test::JpegInfo info = test::ReadJpegInfo(folder.File("b.png"));
    EXPECT_GT(info.width, 0);
}

TEST_F(ConversionTest, ClosingDuringARunEndsItAfterTheCurrentFile) {
    test::WriteJpeg(folder.File("c.jpg"), test::MakePattern(16, 16, 3));
    ASSERT_TRUE(DropFiles({folder.File("a.jpg"), folder.File("b.png"), folder.File("c.jpg")}));
    // Once the loop runs: the close request waits in the queue while the
    // first file converts, as the user's click on the close box would.
    QTimer::singleShot(0, [&] {
        QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
        Click(c::kStartButton);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_THAT(test::ListFolder(folder.Path() + "/缩小后图"), ElementsAre("a.jpg"));
    EXPECT_TRUE(opened.urls.empty());
    EXPECT_FALSE(window.isVisible());
}

// ---- What the run tells ----

// A JPEG of four components, CMYK, as print workflows leave them.
void WriteCmykJpeg(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr error{};
    jpeg.err = jpeg_std_error(&error);
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file);
    jpeg.image_width = 8;
    jpeg.image_height = 8;
    jpeg.input_components = 4;
    jpeg.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&jpeg);
    jpeg_start_compress(&jpeg, TRUE);
    std::vector<uint8_t> row(8 * 4, 128);
    JSAMPROW rows[] = {row.data()};
    while (jpeg.next_scanline < jpeg.image_height) {
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    std::fclose(file);
}

// A PNG whose header chunk's checksum does not match.
void WritePngWithBadCrc(const std::string& path) {
    test::PngFixture png;
    png.width = 16;
    png.height = 8;
    png.colorType = 2;  // RGB
    png.samples = test::MakePattern(16, 8, 3).samples;
    test::WritePng(path, png);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    bytes[29] ^= 0x55;  // the IHDR chunk's CRC
    test::WriteFileBytes(path, bytes);
}

// A JPEG cut to its first 5,000 bytes, as an interrupted copy leaves it.
void WriteCutJpeg(const std::string& path) {
    test::WriteJpeg(path, test::MakePattern(256, 256, 3), 92);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    bytes.resize(5000);
    test::WriteFileBytes(path, bytes);
}

void WriteText(const std::string& path) {
    test::WriteFileBytes(path, {'h', 'e', 'l', 'l', 'o', '\n'});
}

void WriteGoodJpeg(const std::string& path) {
    test::WriteJpeg(path, test::MakePattern(32, 24, 3));
}

// What the run is set to besides its file.
enum class Setting { kNone, kQualityZero, kReadOnlyOutput };

struct SourceCase {
    const char* name;
    const char* file;
    void (*make)(const std::string& path);  // null: the file is missing
    Setting setting;
    Shade shade;
    const char* tooltip;
    const char* reportLine;  // empty: no box
};

void PrintTo(const SourceCase& value, std::ostream* out) {
    *out << value.name;
}

class SourceOutcomeTest : public ConversionTest, public testing::WithParamInterface<SourceCase> {
  protected:
    // Makes the output folder one that may not be written. Root writes
    // anywhere, so for root the conversions run with the file-system
    // identity of 'nobody', on their own thread only (the identity and the
    // permissions that come with it are per thread), with the test's folders
    // opened to it.
    void ReadOnlyOutput(const std::string& pictures, const std::string& outputs) {
        ASSERT_EQ(mkdir(outputs.c_str(), 0555), 0);
        if (geteuid() != 0) {
            return;
        }
        for (const std::string& shared : {folder.Path(), pictures, scratch.Path()}) {
            ASSERT_EQ(chmod(shared.c_str(), 0777), 0) << shared;
        }
        constexpr uid_t kNobody = 65534;
        beforeConvert = [] { setfsuid(kNobody); };
        afterConvert = [] { setfsuid(0); };
    }
};

// The sources that users meet, through the window and the real engine: the
// row shows what became of its file, and a failure is reported by name and
// reason once the run is over.
TEST_P(SourceOutcomeTest, RowAndReportSayWhatBecameOfTheFile) {
    const SourceCase& c = GetParam();
    // A folder of its own, and so an output folder of its own.
    const std::string pictures = folder.File(c.name);
    std::filesystem::create_directory(pictures);
    const std::string source = pictures + "/" + c.file;
    const std::string outputs = pictures + "/缩小后图";
    if (c.make != nullptr) {
        c.make(source);
    }
    if (c.setting == Setting::kReadOnlyOutput) {
        ReadOnlyOutput(pictures, outputs);
    }
    if (c.setting == Setting::kQualityZero) {
        QualityBox()->setText(QStringLiteral("0"));
    }
    ASSERT_TRUE(DropFiles({source}));

    Click(c::kStartButton);

    EXPECT_EQ(RowShade(0), c.shade);
    EXPECT_EQ(RowTooltip(0), c.tooltip);
    if (*c.reportLine == '\0') {
        EXPECT_TRUE(boxes.seen.empty());
    } else {
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(S(boxes.seen[0].title), "Tolvane");
        EXPECT_EQ(S(boxes.seen[0].text), std::string("1 个文件未能转换：\n") + c.reportLine);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(boxes.seen[0].modal);
    }
    EXPECT_EQ(test::PathExists(outputs + "/" + c.file), c.shade != Shade::Red);
    // The run ends as before: bar, label, caption, and the folder opened.
    EXPECT_EQ(LabelText(c::kPercentLabel), "100 %");
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tolvane"));
    EXPECT_EQ(opened.urls.size(), 1u);
    window.repaint();
    Keep(window.screen()->grabWindow(window.winId()).toImage(),
         (std::string("row-") + c.name).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceOutcomeTest,
    testing::Values(
        SourceCase{"missing", "gone.jpg", nullptr, Setting::kNone, Shade::Red,
                   "未能转换：找不到源文件", "gone.jpg — 找不到源文件"},
        SourceCase{"text_named_png", "notes.png", WriteText, Setting::kNone, Shade::Red,
                   "未能转换：无法识别的图片格式", "notes.png — 无法识别的图片格式"},
        SourceCase{"png_bad_crc", "损坏.png", WritePngWithBadCrc, Setting::kNone, Shade::Red,
                   "未能转换：文件已损坏（CRC 错误）", "损坏.png — 文件已损坏（CRC 错误）"},
        SourceCase{"cmyk_jpeg", "print.jpg", WriteCmykJpeg, Setting::kNone, Shade::Red,
                   "未能转换：不支持 CMYK JPEG", "print.jpg — 不支持 CMYK JPEG"},
        // Converted all the same: marked, but nothing to report.
        SourceCase{"jpeg_cut_short", "cut.jpg", WriteCutJpeg, Setting::kNone, Shade::DarkOrange,
                   "已转换，但文件不完整，缺失的部分显示为灰色", ""},
        SourceCase{"read_only_output_folder", "a.jpg", WriteGoodJpeg, Setting::kReadOnlyOutput,
                   Shade::Red, "未能转换：无法写入输出文件夹（权限不足）",
                   "a.jpg — 无法写入输出文件夹（权限不足）"},
        SourceCase{"quality_0", "a.jpg", WriteGoodJpeg, Setting::kQualityZero, Shade::Red,
                   "未能转换：图片质量须为 1 到 100", "a.jpg — 图片质量须为 1 到 100"},
        SourceCase{"converted", "a.jpg", WriteGoodJpeg, Setting::kNone, Shade::Plain, "", ""}),
    test::CaseName());

// Where both the window and a box over it lie on the screen, as the window
// system shows them.
QImage ScreenAround(const QWidget& window, const QWidget& box) {
    const QRect area = window.frameGeometry().united(box.frameGeometry());
    return window.screen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage();
}

// One damaged file among good ones: the box names it, over the window,
// before the folder opens; its row is red, the good file's row plain.
TEST_F(ConversionTest, RunWithADamagedFileReportsItBeforeTheFolderOpens) {
    WritePngWithBadCrc(folder.File("损坏.png"));
    bool openedBefore = true;
    boxes.whileShown = [&](QMessageBox& box) {
        openedBefore = !opened.urls.empty();
        // The box in front, the window behind it with its rows marked.
        EXPECT_EQ(QApplication::activeModalWidget(), &box);
        window.repaint();
        box.repaint();
        Keep(ScreenAround(window, box), "report-over-window");
    };
    ASSERT_TRUE(DropFiles({folder.File("损坏.png"), folder.File("a.jpg")}));

    Click(c::kStartButton);

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(S(boxes.seen[0].text), "1 个文件未能转换：\n损坏.png — 文件已损坏（CRC 错误）");
    EXPECT_FALSE(openedBefore);
    EXPECT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(RowShade(0), Shade::Red);
    EXPECT_EQ(RowTooltip(0), "未能转换：文件已损坏（CRC 错误）");
    EXPECT_EQ(RowShade(1), Shade::Plain);
    EXPECT_EQ(RowTooltip(1), "");
    EXPECT_THAT(test::ListFolder(Output("")), ElementsAre("a.jpg"));

    // The pointer rests on the red row: its tooltip tells why.
    QTreeWidget* list = List();
    const QPoint on = list->visualRect(list->model()->index(0, c::kNameColumn)).center();
    QHelpEvent hover(QEvent::ToolTip, on, list->viewport()->mapToGlobal(on));
    QCoreApplication::sendEvent(list->viewport(), &hover);
    EXPECT_EQ(S(QToolTip::text()), "未能转换：文件已损坏（CRC 错误）");
    QWidget* tip = nullptr;
    for (QWidget* shown : QApplication::topLevelWidgets()) {
        if (shown->isVisible() && shown->inherits("QTipLabel")) {
            tip = shown;
        }
    }
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tip));
    window.repaint();
    tip->repaint();
    Keep(ScreenAround(window, *tip), "marked-rows");
    QToolTip::hideText();
}

TEST_F(ConversionTest, CleanRunShowsNoBoxAndNoMarks) {
    ASSERT_TRUE(DropFiles({folder.File("a.jpg"), folder.File("b.png")}));
    Click(c::kStartButton);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(RowShade(0), Shade::Plain);
    EXPECT_EQ(RowShade(1), Shade::Plain);
    EXPECT_EQ(opened.urls.size(), 1u);
    window.repaint();
    Keep(window.screen()->grabWindow(window.winId()).toImage(), "clean-run");
}

// The marks of a run go when the list is cleared and when the next run
// starts.
TEST_F(ConversionTest, MarksGoWithClearAndWithTheNextRun) {
    ASSERT_TRUE(DropFiles({folder.File("gone.jpg"), folder.File("a.jpg")}));
    Click(c::kStartButton);
    ASSERT_EQ(RowShade(0), Shade::Red);

    // The missing file is there by the next run.
    WriteGoodJpeg(folder.File("gone.jpg"));
    Shade whileConverting = Shade::Other;
    beforeConvert = [&] {
        QMetaObject::invokeMethod(
            &window, [&] { whileConverting = RowShade(0); }, Qt::BlockingQueuedConnection);
    };
    Click(c::kStartButton);
    EXPECT_EQ(whileConverting, Shade::Plain);
    EXPECT_EQ(RowShade(0), Shade::Plain);
    EXPECT_EQ(RowTooltip(0), "");
    EXPECT_EQ(boxes.seen.size(), 1u);  // the first run's only
    beforeConvert = nullptr;

    std::filesystem::remove(folder.File("gone.jpg"));
    Click(c::kStartButton);
    ASSERT_EQ(RowShade(0), Shade::Red);
    Click(c::kClearButton);
    ASSERT_TRUE(DropFiles({folder.File("a.jpg")}));
    EXPECT_EQ(RowShade(0), Shade::Plain);
    EXPECT_EQ(RowTooltip(0), "");
}

}  // namespace
}  // namespace tolvane::app
