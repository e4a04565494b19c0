/*
 * Implements a fake runtime that keeps controls, list rows, row marks, native handles and event
 * handlers in maps, and appends one text line per call to m_log so a test can compare the calls
 * made. Reads and writes of an unknown control or list first create it with default state. Setting
 * a caption can raise the bound TextChanged handlers, and PumpPendingMessages runs onPump, so test
 * code can act in the middle of a call. Dialogs and shell calls are answered from public fields
 * the test fills in beforehand and recorded for later checks.
 */
#include "recording_runtime.h"

#include <algorithm>

namespace tolvane::test {

namespace {

using runtime::Event;
using runtime::Property;
using runtime::Value;

// Each list row holds two cells; cells outside 0 and 1 are ignored on set and read as empty.
constexpr int32_t kColumns = 2;

// A property value outside the enum gives "?" rather than failing.
const char* PropertyName(Property property) {
    switch (property) {
        case Property::Caption:
            return "Caption";
        case Property::Visible:
            return "Visible";
        case Property::Disabled:
            return "Disabled";
        case Property::Position:
            return "Position";
    }
    return "?";
}

// Example: the string abc gives "abc" with quotes, true gives true, 42 gives 42.
std::string ValueText(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return "\"" + *text + "\"";
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    return std::to_string(std::get<int32_t>(value));
}

const char* ColourName(runtime::RowColour colour) {
    switch (colour) {
        case runtime::RowColour::Plain:
            return "plain";
        case runtime::RowColour::Red:
            return "red";
        case runtime::RowColour::DarkOrange:
            return "dark orange";
    }
    return "?";
}

}  // namespace

// Example: ("Name", Caption, "x") gives the line Set Name Caption "x", the same line SetProperty
// logs, so a test can build expected entries with it.
std::string SetLine(std::string_view control, Property property, const Value& value) {
    return "Set " + std::string(control) + " " + PropertyName(property) + " " + ValueText(value);
}

// Creates a default control on first use, so a read of a never-set control gives default values.
RecordingRuntime::Control& RecordingRuntime::At(std::string_view control) {
    auto found = m_controls.find(control);
    if (found == m_controls.end()) {
        found = m_controls.emplace(std::string(control), Control{}).first;
    }
    return found->second;
}

std::vector<std::array<std::string, 2>>& RecordingRuntime::Rows(std::string_view list) {
    auto found = m_lists.find(list);
    if (found == m_lists.end()) {
        found = m_lists.emplace(std::string(list), std::vector<std::array<std::string, 2>>{}).first;
    }
    return found->second;
}

// Only handlers bound for this control and this event run, in the order they were bound; with none
// bound nothing happens.
void RecordingRuntime::Raise(std::string_view control, Event event, std::string_view text) {
    const auto found = m_handlers.find(EventKey(std::string(control), event));
    if (found == m_handlers.end()) {
        return;
    }
    // Copied: a handler may bind more handlers while it runs.
    const std::vector<runtime::EventHandler> handlers = found->second;
    for (const runtime::EventHandler& handler : handlers) {
        handler(text);
    }
}

// A row never marked, or a list never marked, gives a default RowMark.
RecordingRuntime::RowMark RecordingRuntime::MarkOf(std::string_view list, int32_t row) const {
    const auto marks = m_marks.find(list);
    if (marks == m_marks.end()) {
        return {};
    }
    const auto found = marks->second.find(row);
    return found != marks->second.end() ? found->second : RowMark{};
}

// Reads are logged too, so a test can check that a value was fetched.
Value RecordingRuntime::GetProperty(std::string_view control, Property property) {
    m_log.push_back("Get " + std::string(control) + " " + PropertyName(property));
    const Control& state = At(control);
    switch (property) {
        case Property::Caption:
            return state.caption;
        case Property::Visible:
            return state.visible;
        case Property::Disabled:
            return state.disabled;
        case Property::Position:
            return state.position;
    }
    // Reached only for a property outside the enum.
    return std::string();
}

void RecordingRuntime::SetProperty(std::string_view control, Property property,
                                   const Value& value) {
    // The call is logged even when the value has the wrong type and is ignored below.
    m_log.push_back(SetLine(control, property, value));
    Control& state = At(control);
    switch (property) {
        case Property::Caption:
            if (const auto* text = std::get_if<std::string>(&value)) {
                // TextChanged fires only on a real change and after the new caption is stored, so
                // a handler that reads it sees the new text.
                const bool changed = state.caption != *text;
                state.caption = *text;
                if (changed) {
                    Raise(control, Event::TextChanged);
                }
            }
            break;
        case Property::Visible:
            if (const auto* flag = std::get_if<bool>(&value)) {
                state.visible = *flag;
            }
            break;
        case Property::Disabled:
            if (const auto* flag = std::get_if<bool>(&value)) {
                state.disabled = *flag;
            }
            break;
        case Property::Position:
            if (const auto* position = std::get_if<int32_t>(&value)) {
                // Example: 150 is stored as 100, -5 as 0.
                state.position = std::clamp(*position, 0, 100);
            }
            break;
    }
}

int32_t RecordingRuntime::ListRowCount(std::string_view list) {
    m_log.push_back("ListRowCount " + std::string(list));
    return static_cast<int32_t>(Rows(list).size());
}

void RecordingRuntime::ListAppendRow(std::string_view list) {
    m_log.push_back("ListAppendRow " + std::string(list));
    auto& rows = Rows(list);
    rows.emplace_back();
    // A new row starts plain, whatever a row at its place once was.
    const auto marks = m_marks.find(list);
    if (marks != m_marks.end()) {
        marks->second.erase(static_cast<int32_t>(rows.size() - 1));
    }
}

void RecordingRuntime::ListSetCell(std::string_view list, int32_t row, int32_t column,
                                   std::string_view text) {
    m_log.push_back("ListSetCell " + std::string(list) + " " + std::to_string(row) + " " +
                    std::to_string(column) + " \"" + std::string(text) + "\"");
    auto& rows = Rows(list);
    // Out-of-range rows or columns are logged but change nothing.
    if (row >= 0 && static_cast<size_t>(row) < rows.size() && column >= 0 && column < kColumns) {
        rows[static_cast<size_t>(row)][static_cast<size_t>(column)] = std::string(text);
    }
}

std::string RecordingRuntime::ListGetCell(std::string_view list, int32_t row, int32_t column) {
    m_log.push_back("ListGetCell " + std::string(list) + " " + std::to_string(row) + " " +
                    std::to_string(column));
    const auto& rows = Rows(list);
    if (row < 0 || static_cast<size_t>(row) >= rows.size() || column < 0 || column >= kColumns) {
        return {};
    }
    return rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

void RecordingRuntime::ListClear(std::string_view list) {
    m_log.push_back("ListClear " + std::string(list));
    Rows(list).clear();
    const auto marks = m_marks.find(list);
    if (marks != m_marks.end()) {
        marks->second.clear();
    }
}

void RecordingRuntime::ListMarkRow(std::string_view list, int32_t row, runtime::RowColour colour,
                                   std::string_view tooltip) {
    m_log.push_back("ListMarkRow " + std::string(list) + " " + std::to_string(row) + " " +
                    ColourName(colour) + " \"" + std::string(tooltip) + "\"");
    // Marks are kept only for rows that exist; a later mark on the same row replaces the earlier
    // one.
    if (row < 0 || static_cast<size_t>(row) >= Rows(list).size()) {
        return;
    }
    auto marks = m_marks.find(list);
    if (marks == m_marks.end()) {
        marks = m_marks.emplace(std::string(list), std::map<int32_t, RowMark>{}).first;
    }
    marks->second[row] = RowMark{colour, std::string(tooltip)};
}

// Handles are one-based positions in m_handleNames: the first name asked for gets 1, the second 2,
// and the same name always gets the same handle, so 0 is never issued.
runtime::NativeWindow RecordingRuntime::NativeHandle(std::string_view control) {
    m_log.push_back("NativeHandle " + std::string(control));
    const auto found = std::find(m_handleNames.begin(), m_handleNames.end(), control);
    if (found != m_handleNames.end()) {
        return static_cast<runtime::NativeWindow>(found - m_handleNames.begin()) + 1;
    }
    m_handleNames.emplace_back(control);
    return m_handleNames.size();
}

bool RecordingRuntime::RegisterDropWindow(std::string_view receiver, runtime::NativeWindow window) {
    m_log.push_back("RegisterDropWindow " + std::string(receiver) + " " + std::to_string(window));
    // Fails for handle 0, a handle never issued, or a receiver already registered; the attempt is
    // logged either way.
    if (window == 0 || window > m_handleNames.size() || dropWindows.count(receiver) != 0) {
        return false;
    }
    dropWindows.emplace(std::string(receiver), window);
    return true;
}

std::string RecordingRuntime::ChooseFolder(std::string_view title, bool includeFiles) {
    m_log.push_back("ChooseFolder \"" + std::string(title) + "\" " +
                    (includeFiles ? "with files" : "folders only"));
    // Answers are handed out first in, first out; once the queue is empty every call gives an
    // empty string.
    if (folderAnswers.empty()) {
        return {};
    }
    std::string answer = folderAnswers.front();
    folderAnswers.pop_front();
    return answer;
}

// Nothing is shown; the title and text are kept in warningsShown for the test to inspect.
void RecordingRuntime::ShowWarning(std::string_view title, std::string_view text) {
    m_log.push_back("ShowWarning \"" + std::string(title) + "\" \"" + std::string(text) + "\"");
    warningsShown.push_back({std::string(title), std::string(text)});
}

void RecordingRuntime::ShellOpen(std::string_view path) {
    m_log.push_back("ShellOpen \"" + std::string(path) + "\"");
    shellOpened.emplace_back(path);
}

// onPump runs before the result returns, letting a test raise events or change state while the
// code under test pumps.
bool RecordingRuntime::PumpPendingMessages() {
    m_log.push_back("PumpPendingMessages");
    if (onPump) {
        onPump();
    }
    return pumpResult;
}

// Nothing is created; the test decides the result through createFolderResult.
bool RecordingRuntime::CreateFolder(std::string_view path) {
    m_log.push_back("CreateFolder \"" + std::string(path) + "\"");
    return createFolderResult;
}

// Handlers for the same control and event accumulate rather than replace one another; binding is
// not logged.
void RecordingRuntime::Bind(std::string_view control, Event event, runtime::EventHandler handler) {
    m_handlers[EventKey(std::string(control), event)].push_back(std::move(handler));
}

}  // namespace tolvane::test
