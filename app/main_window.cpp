#include "main_window.h"

#include <QFont>
#include <QHeaderView>
#include <QPalette>
#include <QStyle>

#include "ui_main_window.h"

namespace tolvane::app {

namespace {

constexpr int kNameColumnWidth = 100;
constexpr int kPathColumnWidth = 500;

// The positions and sizes of the window description were drawn for a CJK UI
// font of 12 pixels. Noto Sans CJK SC shows Han characters in their
// Simplified Chinese forms; its lines are taller than that font's, and at 11
// pixels every text fits its control. Pixels, not points: the font then
// scales with the geometry on a HiDPI screen and never with the desktop's
// font DPI alone.
constexpr const char* kFontFamily = "Noto Sans CJK SC";
constexpr int kFontPixels = 11;

QFont WindowFont() {
    QFont font(QString::fromUtf8(kFontFamily));
    font.setPixelSize(kFontPixels);
    return font;
}

// The window's colours as its description gives them, whatever the desktop's
// theme: the style's own light dialog colour behind, black text on it, and
// black on white in the list and the quality box. Disabled text keeps the
// style's grey.
QPalette WindowPalette(const QStyle& style) {
    QPalette palette = style.standardPalette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, Qt::black);
        palette.setColor(group, QPalette::ButtonText, Qt::black);
        palette.setColor(group, QPalette::Text, Qt::black);
        palette.setColor(group, QPalette::Base, Qt::white);
    }
    return palette;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::MainWindow>()) {
    m_ui->setupUi(this);
    setFont(WindowFont());
    setPalette(WindowPalette(*style()));
    // A fixed frame: title bar, system menu, minimise and close, no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Designer gives a header one default width for every column; the path
    // column is wider than the list so that the list scrolls sideways.
    m_ui->超级列表框1->setColumnWidth(0, kNameColumnWidth);
    m_ui->超级列表框1->setColumnWidth(1, kPathColumnWidth);
    m_ui->超级列表框1->header()->setSectionsClickable(true);
    m_ui->超级列表框1->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The hint lies over the list, in front of it. Its line breaks are CR LF
    // pairs, which the window description cannot keep (XML turns them into
    // LF), so the text is set here.
    m_ui->标签2->setText(QStringLiteral("请将图片拖入此处\r\n\r\n暂只支持jpg/png格式图片"));
    m_ui->标签2->raise();
    // The list lies under the hint at start; the quality box is the first
    // control the user can see and use.
    m_ui->编辑框1->setFocus();
}

MainWindow::~MainWindow() = default;

}  // namespace tolvane::app
