// How the window looks: every text whole in its control, in the font that
// the window really got, and the window's own colours whatever the desktop's
// theme. The texts are measured with the font's metrics and, where a label
// wraps, by the ink that it leaves.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "controls.h"
#include "main_window.h"
#include "message_boxes.h"
#include "runtime/qt_runtime.h"
#include "runtime/runtime.h"
#include "window_fixture.h"

namespace tolvane::app {
namespace {

namespace c = controls;
using test::Q;
using test::S;

// A CJK UI font chosen for Simplified Chinese, so that Han characters take
// their mainland forms.
const QString kFamily = QStringLiteral("Noto Sans CJK SC");

using Band = std::pair<int, int>;  // first and last row holding ink

bool IsInk(QRgb pixel) {
    return qGray(pixel) < 160;
}

QImage Render(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

int InkCount(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += IsInk(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return count;
}

// The stretches of rows that hold ink, top down: one for each line of text.
std::vector<Band> InkBands(const QImage& image) {
    std::vector<Band> bands;
    bool inBand = false;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width() && !ink; ++x) {
            ink = IsInk(image.pixel(x, y));
        }
        if (ink && !inBand) {
            bands.push_back({y, y});
        }
        if (ink) {
            bands.back().second = y;
        }
        inBand = ink;
    }
    return bands;
}

class WindowLookTest : public test::WindowTest {
  protected:
    // Renders the label as it stands and once more with `extra` pixels of
    // room below (its text stays where it was when it is top-aligned, and
    // moves by whole pixels when it is centred).
    std::pair<QImage, QImage> RenderTightAndRoomy(QLabel* label, int extra) {
        const QImage tight = Render(label);
        const QSize size = label->size();
        label->resize(size.width(), size.height() + extra);
        const QImage roomy = Render(label);
        label->resize(size);
        return {tight, roomy};
    }
};

TEST_F(WindowLookTest, EveryControlHasTheChineseUiFont) {
    const QFontInfo windowFont(window.font());
    // Fails loudly when the font is missing, rather than measuring a fallback.
    ASSERT_EQ(windowFont.family(), kFamily);
    const QList<QWidget*> controls = window.findChildren<QWidget*>();
    for (QWidget* control : controls) {
        if (control->objectName().isEmpty() || control->isWindow()) {
            continue;  // the parts Qt makes inside the controls
        }
        SCOPED_TRACE(S(control->objectName()));
        const QFontInfo font(control->font());
        EXPECT_EQ(font.family(), kFamily);
        EXPECT_EQ(font.pixelSize(), windowFont.pixelSize());
    }
}

struct LabelTextCase {
    const char* label;
    std::vector<std::string> texts;
};

// The one-line labels with every text they show; the percent label with
// the widest text a run can write.
TEST_F(WindowLookTest, OneLineLabelsHoldTheirTexts) {
    const QFontMetrics metrics(Find<QLabel>(c::kPercentLabel)->font());
    QChar widest = QLatin1Char('0');
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) > metrics.horizontalAdvance(widest)) {
            widest = QLatin1Char(digit);
        }
    }
    const std::string d(1, static_cast<char>(widest.unicode()));
    const LabelTextCase cases[] = {
        {"标签1", {"图片质量（0-100）："}},
        {"标签3", {"质量越高，文件越大。建议60"}},
        {"标签6", {"自动获取，也可手动"}},
        {"标签5", {"0.00 %", "33.33 %", "66.67 %", "100 %", d + d + "." + d + d + " %"}},
    };
    for (const LabelTextCase& expected : cases) {
        auto* label = Find<QLabel>(expected.label);
        ASSERT_NE(label, nullptr);
        ASSERT_EQ(QFontInfo(label->font()).family(), kFamily);
        const QFontMetrics fm(label->font());
        const QRect room = label->contentsRect();
        for (const std::string& text : expected.texts) {
            SCOPED_TRACE(std::string(expected.label) + " " + text);
            EXPECT_LE(fm.horizontalAdvance(Q(text)), room.width());
            EXPECT_LE(fm.height(), room.height());
        }
    }
}

TEST_F(WindowLookTest, ButtonsHoldTheirTexts) {
    for (const char* name : {"按钮1", "按钮2", "按钮3"}) {
        SCOPED_TRACE(name);
        auto* button = Find<QPushButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_EQ(QFontInfo(button->font()).family(), kFamily);
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QFontMetrics fm(button->font());
        EXPECT_LE(fm.horizontalAdvance(button->text()), room.width());
        EXPECT_LE(fm.height(), room.height());
    }
}

TEST_F(WindowLookTest, GroupTitlesAndTheQualityBoxHoldTheirTexts) {
    for (const char* name : {"分组框1", "分组框2"}) {
        SCOPED_TRACE(name);
        auto* group = Find<QGroupBox>(name);
        ASSERT_NE(group, nullptr);
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                           QStyle::SC_GroupBoxLabel, group);
        const QFontMetrics fm(group->font());
        EXPECT_TRUE(group->rect().contains(title));
        EXPECT_LE(fm.horizontalAdvance(group->title()), title.width());
        EXPECT_LE(fm.height(), title.height());
    }
    QLineEdit* box = QualityBox();
    QStyleOptionFrame option;
    option.initFrom(box);
    option.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box);
    const QRect room = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
    const QFontMetrics fm(box->font());
    EXPECT_LE(fm.horizontalAdvance(QStringLiteral("100")), room.width());
    EXPECT_LE(fm.height(), room.height());
}

// The hint's two lines of text and the empty line between them, whole within
// its 40 pixels: it leaves the same ink there as with room to spare.
TEST_F(WindowLookTest, HintShowsItsThreeLinesWhole) {
    auto* hint = Find<QLabel>(c::kHintLabel);
    ASSERT_EQ(QFontInfo(hint->font()).family(), kFamily);
    const QFontMetrics fm(hint->font());
    for (const char* line : {"请将图片拖入此处", "暂只支持jpg/png格式图片"}) {
        EXPECT_LE(fm.horizontalAdvance(Q(line)), hint->contentsRect().width()) << line;
    }
    const auto [tight, roomy] = RenderTightAndRoomy(hint, 40);
    EXPECT_EQ(InkBands(tight).size(), 2u);
    EXPECT_GT(InkCount(tight), 0);
    EXPECT_EQ(InkCount(tight), InkCount(roomy));
}

struct FolderCase {
    const char* name;
    const char* path;
};

// The folder label wraps a path over as many whole lines as it has room for.
TEST_F(WindowLookTest, FolderLabelWrapsThePathIntoWholeLines) {
    const FolderCase cases[] = {
        {"one line", "/tmp/图片/缩小后图/"},
        {"two lines", "/home/用户/图片/2024年/夏天/海边/缩小后图/"},
        {"more than fit", "/home/用户/图片/2024年/夏天/海边旅行的照片/第一天/早上/日出/缩小后图/"},
        {"a long name", "/home/user/a-folder-name-far-too-long-for-one-line-of-the-label/"},
    };
    auto* label = Find<QLabel>(c::kFolderLabel);
    const int lineSpacing = QFontMetrics(label->font()).lineSpacing();
    const int linesThatFit = label->contentsRect().height() / lineSpacing;
    for (const FolderCase& folder : cases) {
        SCOPED_TRACE(folder.name);
        Runtime().SetProperty(c::kFolderLabel, runtime::Property::Caption,
                              std::string(folder.path));
        const auto [tight, roomy] = RenderTightAndRoomy(label, 200);
        const std::vector<Band> shown = InkBands(tight);
        const std::vector<Band> whole = InkBands(roomy);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.size(), std::min<size_t>(whole.size(), linesThatFit));
        // Lines above the last one shown are the lines of the whole text;
        // the last one is elided when more follow, but never cut.
        for (size_t i = 0; i < shown.size() && i < whole.size(); ++i) {
            if (i + 1 < shown.size() || shown.size() == whole.size()) {
                EXPECT_EQ(shown[i], whole[i]) << "line " << i;
            }
        }
        EXPECT_LT(shown.back().second, tight.height() - 1);
    }
}

// The report of a run speaks for the window: in its font, every line whole,
// file names shown decoded and as they are, never taken for markup.
TEST_F(WindowLookTest, WarningBoxShowsEveryLineWholeInTheWindowsFont) {
    const std::string report =
        "3 个文件未能转换：\n"
        "\xB2\xE2\xCA\xD4.png — 文件已损坏（CRC 错误）\n"  // 测试.png in GBK
        "<b>假期</b>.jpg — 无法写入输出文件夹（权限不足）\n"
        "海边日落.jpg — 图片质量须为 1 到 100";
    const std::vector<std::string> shown = {
        "3 个文件未能转换：", "测试.png — 文件已损坏（CRC 错误）",
        "<b>假期</b>.jpg — 无法写入输出文件夹（权限不足）", "海边日落.jpg — 图片质量须为 1 到 100"};
    const QFontInfo windowFont(window.font());
    bool looked = false;
    boxes.whileShown = [&](QMessageBox& box) {
        looked = true;
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        const QFontInfo font(label->font());
        EXPECT_EQ(font.family(), kFamily);
        EXPECT_EQ(font.pixelSize(), windowFont.pixelSize());
        // Nothing cut off: the label has the height its text needs at its
        // width, and the box lies on the screen.
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height());
        }
        EXPECT_TRUE(box.screen()->availableGeometry().contains(box.frameGeometry()));
        const std::vector<Band> bands = InkBands(Render(label));
        EXPECT_GE(bands.size(), shown.size());
        // On a screen of the usual size no line wraps: one band of ink for
        // each. (Qt lets a box take half of a narrower screen at most, and
        // wraps the lines there.)
        if (box.screen()->availableGeometry().width() >= 800) {
            const QFontMetrics fm(label->font());
            for (const std::string& line : shown) {
                EXPECT_LE(fm.horizontalAdvance(Q(line)), label->contentsRect().width()) << line;
            }
            EXPECT_EQ(bands.size(), shown.size());
        }
        for (QPushButton* button : box.findChildren<QPushButton*>()) {
            EXPECT_EQ(QFontInfo(button->font()).family(), kFamily);
        }
        test::Keep(Render(&box), "report-box");
    };
    Runtime().ShowWarning("Tolvane", report);
    EXPECT_TRUE(looked);
    ASSERT_EQ(boxes.seen.size(), 1u);
    std::string joined;
    for (const std::string& line : shown) {
        joined += (joined.empty() ? "" : "\n") + line;
    }
    EXPECT_EQ(S(boxes.seen[0].text), joined);
}

// ---- Colours ----

// The window's own colours on a dark desktop theme, at start and after the
// theme changes under the open window.
class DarkThemeTest : public testing::Test {
  protected:
    DarkThemeTest() : m_saved(QApplication::palette()) { QApplication::setPalette(Dark()); }
    ~DarkThemeTest() override { QApplication::setPalette(m_saved); }

    static QPalette Dark() {
        QPalette dark(QColor(60, 60, 60), QColor(32, 32, 32));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Base, QColor(20, 20, 20));
        return dark;
    }

  private:
    QPalette m_saved;
};

// Where in the window a part of a control lies.
QPoint In(QWidget* window, QWidget* control, QPoint at) {
    return control->mapTo(window, at);
}

// The pixel at a point given in the window's coordinates, whatever the
// screen's device pixel ratio.
QColor PixelAt(const QImage& image, QPoint at) {
    return QColor(image.pixel(at * image.devicePixelRatio()));
}

int CountPixels(const QImage& image, const QRect& logical, bool (*test)(QRgb)) {
    const qreal ratio = image.devicePixelRatio();
    const QRect area(logical.topLeft() * ratio, logical.size() * ratio);
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += test(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return count;
}

bool IsGreen(QRgb pixel) {
    return qGreen(pixel) > qRed(pixel) + 50 && qGreen(pixel) > qBlue(pixel) + 50;
}

void ExpectTheWindowsOwnColours(MainWindow& window) {
    auto find = [&](const char* name) { return window.findChild<QWidget*>(Q(name)); };
    for (const char* name : {"标签1", "标签2", "标签4", "标签5"}) {
        EXPECT_EQ(find(name)->palette().color(QPalette::WindowText), QColor(Qt::black)) << name;
    }
    for (const char* name : {"标签3", "标签6"}) {
        EXPECT_EQ(find(name)->palette().color(QPalette::WindowText), QColor(0, 128, 0)) << name;
    }
    auto* list = qobject_cast<QTreeWidget*>(find("超级列表框1"));
    EXPECT_EQ(list->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(list->palette().color(QPalette::Text), QColor(Qt::black));

    const QImage image = Render(&window);
    // The dialog colour is light, between the controls too.
    EXPECT_GT(qGray(PixelAt(image, QPoint(470, 200)).rgb()), 200);
    QWidget* hint = find("标签2");
    EXPECT_EQ(PixelAt(image, In(&window, hint, QPoint(1, 1))), QColor(Qt::white));
    EXPECT_GT(CountPixels(image, hint->geometry(), IsInk), 0);
    EXPECT_EQ(PixelAt(image, In(&window, list->viewport(), QPoint(2, 100))), QColor(Qt::white));
    QWidget* quality = find("标签1");
    EXPECT_GT(CountPixels(image, QRect(In(&window, quality, QPoint()), quality->size()), IsInk), 0);
    QWidget* note = find("标签3");
    EXPECT_GT(CountPixels(image, QRect(In(&window, note, QPoint()), note->size()), IsGreen), 0);
}

// The report's box keeps the window's colours too: dark text on the light
// dialog colour.
TEST_F(DarkThemeTest, WarningBoxKeepsTheWindowsColours) {
    MainWindow window;
    runtime::QtRuntime runtime(window);
    test::MessageBoxes boxes;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    bool looked = false;
    boxes.whileShown = [&](QMessageBox& box) {
        looked = true;
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::black));
        const QImage image = Render(&box);
        EXPECT_GT(qGray(PixelAt(image, QPoint(2, 2)).rgb()), 200);
        const QRect text(label->mapTo(&box, QPoint()), label->size());
        EXPECT_GT(CountPixels(image, text, IsInk), 0);
    };
    runtime.ShowWarning("Tolvane", "1 个文件未能转换：\na.png — 找不到源文件");
    EXPECT_TRUE(looked);
}

TEST_F(DarkThemeTest, WindowKeepsItsOwnColours) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    {
        SCOPED_TRACE("dark theme at start");
        ExpectTheWindowsOwnColours(window);
    }
    QApplication::setPalette(QPalette(QColor(90, 0, 90), QColor(10, 0, 40)));
    {
        SCOPED_TRACE("theme changed while open");
        ExpectTheWindowsOwnColours(window);
    }
}

}  // namespace
}  // namespace tolvane::app
