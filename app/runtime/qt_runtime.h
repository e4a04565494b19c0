#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QString>

#include "runtime/runtime.h"

class QWidget;

namespace tolvane::runtime {

// The runtime services over Qt Widgets, for one main window and the controls
// inside it, found by their object names.
class QtRuntime final : public QObject, public Runtime {
  public:
    // Line edits whose dynamic property "integerInput" is true become
    // integer-input boxes.
    explicit QtRuntime(QWidget& mainWindow);

    // Raises the main window's Created handlers, then shows the window
    // centred on its screen, frame included.
    void OpenMainWindow();

    // Runs `work` on a worker thread and returns once it is done. Meanwhile
    // the window keeps painting and shows a busy cursor, but no input is
    // taken: the user's input waits in the queue, and the handlers that
    // anything else raises (a drop, say) wait with it, for the next
    // PumpPendingMessages.
    void RunWhilePainting(const std::function<void()>& work);

    Value GetProperty(std::string_view control, Property property) override;
    void SetProperty(std::string_view control, Property property, const Value& value) override;

    int32_t ListRowCount(std::string_view list) override;
    void ListAppendRow(std::string_view list) override;
    void ListSetCell(std::string_view list, int32_t row, int32_t column,
                     std::string_view text) override;
    std::string ListGetCell(std::string_view list, int32_t row, int32_t column) override;
    void ListClear(std::string_view list) override;
    void ListMarkRow(std::string_view list, int32_t row, RowColour colour,
                     std::string_view tooltip) override;

    NativeWindow NativeHandle(std::string_view control) override;
    bool RegisterDropWindow(std::string_view receiver, NativeWindow window) override;

    std::string ChooseFolder(std::string_view title, bool includeFiles) override;
    void ShowWarning(std::string_view title, std::string_view text) override;
    void ShellOpen(std::string_view path) override;
    bool PumpPendingMessages() override;
    bool CreateFolder(std::string_view path) override;

    void Bind(std::string_view control, Event event, EventHandler handler) override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* Find(std::string_view name) const;
    QWidget* WidgetOf(NativeWindow window) const;
    // Runs a bound handler now, or holds it for the pump while work runs.
    void Deliver(const EventHandler& handler, std::string_view text);
    void CentreOnScreen();
    void CentreWithFrame();

    QWidget& m_window;
    std::vector<EventHandler> m_created;
    std::vector<std::function<void()>> m_held;
    int m_working = 0;
    bool m_closed = false;
    // Until the window system has put its frame around the window.
    bool m_centringFrame = false;
};

}  // namespace tolvane::runtime
