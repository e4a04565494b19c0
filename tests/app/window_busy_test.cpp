// The window while a file converts: it keeps painting and shows a busy
// cursor, while the user's input and the handlers that anything else raises
// wait for the run's pump, as they did when the conversion held the GUI
// thread. Under the X11 platform the input comes from a second X client,
// through the server, as the user's mouse and window manager send it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "controls.h"
#include "support/fixtures.h"
#include "support/test_support.h"
#include "window_fixture.h"

namespace tolvane::app {
namespace {

namespace c = controls;
using test::Keep;
using test::Q;
using test::S;
using testing::ElementsAre;

// Only a guard against a conversion that is never let go: the tests wait for
// events, not for time.
constexpr auto kHoldLimit = std::chrono::seconds(120);

bool IsInk(QRgb pixel) {
    return qGray(pixel) < 160;
}

bool IsWhite(QRgb pixel) {
    return (pixel & 0xFFFFFF) == 0xFFFFFF;
}

int CountPixels(const QImage& image, const QRect& logical, bool (*test)(QRgb)) {
    const qreal ratio = image.devicePixelRatio();
    const QRect area = QRect(logical.topLeft() * ratio, logical.size() * ratio) & image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += test(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return count;
}

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    std::atomic<int> count = 0;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++count;
        }
        return false;
    }
};

class BusyTest : public test::WindowTest {
  protected:
    BusyTest() {
        pictures = folder.File("图片/假期");
        std::filesystem::create_directories(pictures);
        for (const char* name :
             {"海边日落.jpg", "猫咪.jpg", "全家福.JPG", "花园.jpg", "雪山.jpg", "小狗.jpg"}) {
            test::WriteJpeg(pictures + "/" + name, test::MakePattern(48, 32, 3));
            files.push_back(pictures + "/" + name);
        }
    }

    std::string Outputs() const { return pictures + "/缩小后图"; }

    // Holds the conversion of the run's file `which` (from 0) on its worker
    // thread until `release` is called; meanwhile `whileHeld` runs on the GUI
    // thread, from the events that the window processes while it waits.
    void HoldConversion(int which, std::function<void(std::function<void()> release)> whileHeld) {
        beforeConvert = [this, which, whileHeld] {
            if (m_conversions++ != which) {
                return;
            }
            auto let = std::make_shared<std::promise<void>>();
            std::future<void> go = let->get_future();
            QMetaObject::invokeMethod(
                &window, [whileHeld, let] { whileHeld([let] { let->set_value(); }); },
                Qt::QueuedConnection);
            if (go.wait_for(kHoldLimit) != std::future_status::ready) {
                m_stuck = true;
            }
        };
    }

    // What the window shows on the screen, as the window system has it.
    QImage Shot() {
        return window.screen()
            ->grabWindow(window.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The list drawn white with its file names on it, and the start button's
    // text: a window that was not repainted shows neither.
    void ExpectDrawnWithFiles(const QImage& shot) {
        QWidget* rows = List()->viewport();
        const QRect area(rows->mapTo(&window, QPoint()), rows->size());
        EXPECT_GT(CountPixels(shot, area, IsWhite), area.width() * area.height() / 2);
        EXPECT_GT(CountPixels(shot, area, IsInk), 0);
        EXPECT_GT(CountPixels(shot, Find<QPushButton>(c::kStartButton)->geometry(), IsInk), 0);
    }

    bool Stuck() const { return m_stuck; }

    std::string pictures;
    std::vector<std::string> files;
    test::PrivateTempFolder scratch;

  private:
    std::atomic<int> m_conversions = 0;
    std::atomic<bool> m_stuck = false;
};

TEST_F(BusyTest, WindowRepaintsWhileAFileConverts) {
    Keep(Shot(), "start");
    ASSERT_TRUE(DropFiles(files));
    List()->setCurrentItem(List()->topLevelItem(1));
    bool held = false;
    // The last of six files: the label shows four passes of six done.
    HoldConversion(5, [&](std::function<void()> release) {
        held = true;
        EXPECT_EQ(LabelText(c::kPercentLabel), "66.67 %");
        const QCursor* cursor = QGuiApplication::overrideCursor();
        EXPECT_TRUE(cursor != nullptr && cursor->shape() == Qt::WaitCursor);
        // Hidden and shown again, as a window that was covered and is
        // uncovered: it must be drawn anew while the file still converts.
        PaintCounter paints(List()->viewport());
        window.hide();
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }));
        const QImage shot = Shot();
        ExpectDrawnWithFiles(shot);
        Keep(shot, "during-run");
        release();
    });
    Click(c::kStartButton);
    EXPECT_TRUE(held);
    EXPECT_FALSE(Stuck());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(test::ListFolder(Outputs()).size(), files.size());
    EXPECT_EQ(LabelText(c::kPercentLabel), "100 %");
    QTest::qWait(0);
    const QImage after = Shot();
    ExpectDrawnWithFiles(after);
    Keep(after, "after-run");
}

// A drop while a file converts is taken, but its handler waits for the pass
// to reach its pump, as the drop itself would have waited before.
TEST_F(BusyTest, DropDuringAConversionIsHandledAtThePump) {
    ASSERT_TRUE(DropFiles({files[0], files[1]}));
    std::string percentWhenHandled;
    Runtime().Bind(c::kDropReceiver, runtime::Event::FilesDropped,
                   [&](std::string_view) { percentWhenHandled = LabelText(c::kPercentLabel); });
    HoldConversion(0, [&](std::function<void()> release) {
        EXPECT_TRUE(DropFiles({files[2]}));
        EXPECT_EQ(List()->topLevelItemCount(), 2);
        release();
    });
    Click(c::kStartButton);
    EXPECT_FALSE(Stuck());
    // Handled after the first pass wrote its progress. The run's count of
    // rows was taken before, so only its extra pass, which reads the row
    // after the last one counted, meets the dropped file.
    EXPECT_EQ(percentWhenHandled, "0 %");
    EXPECT_EQ(List()->topLevelItemCount(), 3);
    EXPECT_EQ(test::ListFolder(Outputs()).size(), 3u);
}

// ---- Input from the X server ----

// A second client of the X server, standing in for the user's mouse and the
// window manager: what it sends reaches the window through the server, in
// the order it was sent.
class XClient {
  public:
    XClient() : m_connection(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~XClient() { xcb_disconnect(m_connection); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_atom_t Atom(const char* name) {
        const xcb_intern_atom_cookie_t cookie =
            xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return atom;
    }

    // A left click at a point of the screen.
    void Click(QPoint at) {
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root,
                            static_cast<int16_t>(at.x()), static_cast<int16_t>(at.y()), 0);
        xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        xcb_flush(m_connection);
    }

    // What a window manager sends when the user clicks the close box.
    void RequestClose(xcb_window_t window) {
        Send(window, Atom("WM_PROTOCOLS"), Atom("WM_DELETE_WINDOW"));
    }

    // A message of the test's own, which reaches the window after everything
    // sent before it.
    void Mark(xcb_window_t window, xcb_atom_t mark) { Send(window, mark, 0); }

  private:
    void Send(xcb_window_t window, xcb_atom_t type, uint32_t first) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        message.data.data32[0] = first;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
};

// Runs `onMark` when the window receives the test's mark.
class MarkWatcher : public QAbstractNativeEventFilter {
  public:
    MarkWatcher(xcb_atom_t mark, std::function<void()> onMark)
        : m_mark(mark), m_onMark(std::move(onMark)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~MarkWatcher() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
        if (type != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE ||
            reinterpret_cast<const xcb_client_message_event_t*>(event)->type != m_mark) {
            return false;
        }
        m_onMark();
        return true;
    }

  private:
    xcb_atom_t m_mark;
    std::function<void()> m_onMark;
};

class XInputTest : public BusyTest {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            GTEST_SKIP() << "needs the X11 platform";
        }
    }

    // Holds the first conversion while the X client sends `input` and then
    // the mark; the conversion goes on once the mark has arrived, and with it
    // all the input, which must not have been handled yet.
    void SendDuringTheFirstConversion(const std::function<void(XClient&)>& input,
                                      const std::function<void()>& atMark) {
        const xcb_atom_t mark = x.Atom("TOLVANE_TEST_MARK");
        auto release = std::make_shared<std::function<void()>>();
        watcher = std::make_unique<MarkWatcher>(mark, [release, atMark] {
            atMark();
            (*release)();
        });
        HoldConversion(0, [this, mark, input, release](std::function<void()> let) {
            *release = std::move(let);
            input(x);
            x.Mark(static_cast<xcb_window_t>(window.winId()), mark);
        });
    }

    QPoint OnScreen(std::string_view button) {
        auto* widget = Find<QPushButton>(button);
        return widget->mapToGlobal(widget->rect().center());
    }

    XClient x;
    std::unique_ptr<MarkWatcher> watcher;
};

TEST_F(XInputTest, ClickDuringAConversionRunsAfterThePass) {
    ASSERT_TRUE(DropFiles({files[0], files[1], files[2]}));
    std::string percentWhenCleared;
    std::string captionWhenCleared;
    Runtime().Bind(c::kClearButton, runtime::Event::Clicked, [&](std::string_view) {
        percentWhenCleared = LabelText(c::kPercentLabel);
        captionWhenCleared = S(window.windowTitle());
    });
    int rowsAtMark = -1;
    const QPoint clear = OnScreen(c::kClearButton);
    SendDuringTheFirstConversion([clear](XClient& client) { client.Click(clear); },
                                 [&] { rowsAtMark = List()->topLevelItemCount(); });
    Click(c::kStartButton);
    EXPECT_FALSE(Stuck());
    EXPECT_EQ(rowsAtMark, 3);
    // The click cleared the list once the first pass had shown its progress;
    // the rest of the run found no rows.
    EXPECT_EQ(percentWhenCleared, "0 %");
    EXPECT_EQ(captionWhenCleared, "Tolvane --> 处理中...");
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_THAT(test::ListFolder(Outputs()), ElementsAre("海边日落.jpg"));
}

TEST_F(XInputTest, CloseDuringAConversionEndsTheRunAfterThatFile) {
    ASSERT_TRUE(DropFiles({files[0], files[1], files[2]}));
    bool visibleAtMark = false;
    const auto id = static_cast<xcb_window_t>(window.winId());
    SendDuringTheFirstConversion([id](XClient& client) { client.RequestClose(id); },
                                 [&] { visibleAtMark = window.isVisible(); });
    QTimer::singleShot(0, [&] {
        Click(c::kStartButton);
        if (window.isVisible()) {
            QCoreApplication::exit(1);  // the close never came
        }
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(Stuck());
    EXPECT_TRUE(visibleAtMark);
    EXPECT_FALSE(window.isVisible());
    EXPECT_THAT(test::ListFolder(Outputs()), ElementsAre("海边日落.jpg"));
    EXPECT_TRUE(opened.urls.empty());
}

}  // namespace
}  // namespace tolvane::app
