/*
 * Tests the window's event handlers through RecordingRuntime, which holds each control's
 * properties, the list's rows and row marks, warnings shown, folders opened and a log of every
 * call. The fixture sets the window's opening state, then binds a Handlers built around a
 * converter lambda that records each call and answers from the answers map. Tests raise drops,
 * clicks and typing, then read captions, rows, marks and the log. A run calls onPump once per pass
 * and duringConvert inside each converter call, so tests can type, choose, clear, drop, close or
 * start again in the middle of a run and check how it carries on.
 */
#include "handlers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controls.h"
#include "recording_runtime.h"

namespace tolvane::test {

// Lets gtest print a row mark in failure messages as its colour number and quoted tooltip; it sits
// in the mark's own namespace so argument-dependent lookup finds it.
void PrintTo(const RecordingRuntime::RowMark& mark, std::ostream* out) {
    *out << static_cast<int>(mark.colour) << " \"" << mark.tooltip << "\"";
}

}  // namespace tolvane::test

namespace tolvane::app {
namespace {

namespace c = controls;
using runtime::Event;
using runtime::Property;
using runtime::RowColour;
using test::RecordingRuntime;
using test::SetLine;
using testing::ElementsAre;
using testing::ElementsAreArray;

// A drop sets the folder label to the first accepted row's directory followed by this name, or to
// this name alone when the list has no row.
const std::string kAuto = "缩小后图/";
// Shown as the main window's caption from the end of a run's first pass until the run finishes.
const std::string kBusy = "Tolvane --> 处理中...";

using Mark = RecordingRuntime::RowMark;
using Warning = RecordingRuntime::Warning;
// The mark the tests expect on a row before any run, after a clear, and after a clean conversion.
const Mark kPlain = {};

// A conversion that failed, as the engine tells it.
Conversion Failed(int32_t result, int32_t reason, int32_t format = kFormatNone,
                  int32_t variant = kVariantNone, int32_t setting = kSettingNone,
                  int32_t systemError = 0, const char* detail = "") {
    Conversion conversion;
    // result carries the converter's verdict; the outcome fields carry the reason, format,
    // variant, setting and system error that the row's tooltip and the report text are built from.
    conversion.result = result;
    conversion.outcome.reason = reason;
    conversion.outcome.format = format;
    conversion.outcome.variant = variant;
    conversion.outcome.setting = setting;
    conversion.outcome.systemError = systemError;
    // Copies at most one byte less than the buffer holds, so a long detail is cut instead of
    // running past it.
    std::strncpy(conversion.outcome.detail, detail, sizeof conversion.outcome.detail - 1);
    return conversion;
}

// What the fixture's converter answers for an empty source, and what tests put in answers to make
// a file fail as missing.
const Conversion kMissing = Failed(kConvertSourceMissing, kReasonSourceMissing);

// A conversion that succeeded with warnings of these kinds.
Conversion Warned(int32_t format, const std::vector<int32_t>& kinds) {
    Conversion conversion;
    conversion.outcome.format = format;
    for (const int32_t kind : kinds) {
        // Each kind gets a count of 1 and fixed words; kinds must not outnumber the warnings
        // slots, and result keeps its default, which the outcome cases treat as converted.
        conversion.outcome.warnings[conversion.outcome.warningCount++] = {kind, 1, "words"};
    }
    return conversion;
}

// One call of the converter, with what the window showed while it ran.
struct Call {
    std::string source;
    std::string destination;
    // The settings the run passes; the tests expect grayscale 0, optimize 1, smoothing 0 and
    // quality taken from the box.
    int32_t grayscale;
    int32_t quality;
    int32_t optimize;
    int32_t smoothing;
    // Read at the moment of the call, which shows when the busy caption appears relative to each
    // file.
    std::string captionDuring;
};

// What the run showed when it let input through after a pass.
struct Pass {
    // Read from the progress bar and percent label each time the run pumps messages, once per
    // pass.
    int32_t bar;
    std::string label;
    // The defaulted equality lets ElementsAre compare whole passes.
    bool operator==(const Pass&) const = default;
};

// Prints a pass as bar and label so a mismatch in a pass list is readable.
void PrintTo(const Pass& pass, std::ostream* out) {
    *out << pass.bar << " / " << pass.label;
}

class HandlersTest : public testing::Test {
  protected:
    // The converter lambda logs the call with the caption showing, runs duringConvert, then
    // answers: kMissing for an empty source, the answers entry when the source is named there,
    // otherwise a default Conversion.
    HandlersTest()
        : m_handlers(runtime, [this](const std::string& source, const std::string& destination,
                                     int32_t grayscale, int32_t quality, int32_t optimize,
                                     int32_t smoothing) {
              calls.push_back({source, destination, grayscale, quality, optimize, smoothing,
                               runtime.At(c::kMainWindow).caption});
              if (duringConvert) {
                  duringConvert();
              }
              // Checked before the map, so an empty source is missing even if answers names it.
              if (source.empty()) {
                  return kMissing;
              }
              const auto found = answers.find(source);
              return found != answers.end() ? found->second : Conversion{};
          }) {
        // The window as it opens.
        runtime.At(c::kMainWindow).caption = "Tolvane";
        // The controls as a freshly opened window shows them: quality 60, start disabled, percent
        // label at zero.
        runtime.At(c::kQualityBox).caption = "60";
        runtime.At(c::kStartButton).disabled = true;
        runtime.At(c::kPercentLabel).caption = "0.00 %";
        // Connects the runtime's events to m_handlers; only after this do Raise and SetProperty
        // reach the handlers.
        BindEvents(runtime, m_handlers);
    }

    // The dropped text goes to the drop receiver as one string; the handler splits it into paths.
    void Drop(std::string_view text) { runtime.Raise(c::kDropReceiver, Event::FilesDropped, text); }
    void Click(std::string_view button) { runtime.Raise(button, Event::Clicked); }
    // What typing does to the box: its text changes and its handler runs.
    void Type(std::string_view text) {
        // Unlike writing At(...).caption, SetProperty leaves a Set line in the log, which
        // QualityClampTest counts.
        runtime.SetProperty(c::kQualityBox, Property::Caption, std::string(text));
    }
    std::string Caption(std::string_view control) { return runtime.At(control).caption; }

    // Rows /pics/f0.jpg, /pics/f1.jpg, ...
    void ListFiles(int count) {
        // Each path ends in CR LF, the separator a drop splits on; ListFiles(3) drops
        // /pics/f0.jpg, /pics/f1.jpg and /pics/f2.jpg.
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "/pics/f" + std::to_string(i) + ".jpg\r\n";
        }
        Drop(text);
    }

    // Runs the start button and gives the bar and label after every pass.
    std::vector<Pass> Run() {
        std::vector<Pass> passes;
        // onPump records bar and label at each pump, which gives one entry per pass, including the
        // pass past the last row.
        runtime.onPump = [&] {
            passes.push_back({runtime.At(c::kProgressBar).position, Caption(c::kPercentLabel)});
        };
        Click(c::kStartButton);
        // Cleared afterwards so later events in the same test add no entries to the returned list.
        runtime.onPump = nullptr;
        return passes;
    }

    std::vector<std::string> ListedPaths() {
        std::vector<std::string> paths;
        for (const auto& row : runtime.Rows(c::kFileList)) {
            // Only the path column; the name column is checked by the tests that need it.
            paths.push_back(row[c::kPathColumn]);
        }
        return paths;
    }

    // The log lines that start with the prefix, in order.
    std::vector<std::string> LogLines(std::string_view prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : runtime.Log()) {
            // rfind starting at 0 matches only at the front, so this keeps exactly the lines that
            // begin with the prefix.
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    Mark MarkOf(int32_t row) { return runtime.MarkOf(c::kFileList, row); }

    RecordingRuntime runtime;
    // One entry per converter call in order, including the extra pass that reads past the last
    // row.
    std::vector<Call> calls;
    // What the converter answers for a source: a source not named here
    // converts cleanly, and an empty one is missing, as the engine has it.
    std::map<std::string, Conversion> answers;
    // Runs inside the converter, while a file converts.
    std::function<void()> duringConvert;

  private:
    // Declared after runtime and the hooks, so they are built before Handlers takes runtime and
    // before the converter lambda can reach them.
    Handlers m_handlers;
};

// ---- Window created ----

TEST_F(HandlersTest, CreatedRegistersTheFileListForTheDropReceiver) {
    // On Created the handlers register the file list's native window as the drop target under the
    // drop receiver's name.
    runtime.Raise(c::kMainWindow, Event::Created);
    const runtime::NativeWindow list = runtime.NativeHandle(c::kFileList);
    // Asserted first so the at() below cannot throw.
    ASSERT_EQ(runtime.dropWindows.count(std::string(c::kDropReceiver)), 1u);
    EXPECT_EQ(runtime.dropWindows.at(std::string(c::kDropReceiver)), list);
}

// ---- Files dropped ----

struct SplitCase {
    // name labels the generated test; text is the dropped text; listed is the expected path
    // column, in order.
    const char* name;
    std::string text;
    std::vector<std::string> listed;
};

// Prints only the case name, keeping failure messages short; the other PrintTo overloads for cases
// below do the same.
void PrintTo(const SplitCase& value, std::ostream* out) {
    *out << value.name;
}

class DropSplitTest : public HandlersTest, public testing::WithParamInterface<SplitCase> {};

// Splitting is on CR LF only; pieces whose names are refused, empty ones included, leave no row.
TEST_P(DropSplitTest, ListsThePiecesBetweenLineBreaks) {
    Drop(GetParam().text);
    EXPECT_EQ(ListedPaths(), GetParam().listed);
}

// The last argument names each generated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropSplitTest,
    testing::Values(
        // One file comes as the bare path.
        SplitCase{"single", "/pics/a.jpg", {"/pics/a.jpg"}},
        // Several come each followed by CR LF; nothing follows the last one.
        SplitCase{"two", "/pics/a.jpg\r\n/pics/b.png\r\n", {"/pics/a.jpg", "/pics/b.png"}},
        SplitCase{"empty_text", "", {}},
        // An empty stretch is a piece, whose empty name is refused.
        SplitCase{"empty_stretch", "/p/a.jpg\r\n\r\n/p/b.jpg\r\n", {"/p/a.jpg", "/p/b.jpg"}},
        // A last stretch without a separator still counts.
        SplitCase{"unterminated_last", "/p/a.jpg\r\n/p/b.jpg", {"/p/a.jpg", "/p/b.jpg"}},
        // A lone LF separates nothing.
        SplitCase{"bare_line_feed", "/p/a.gif\n/p/b.jpg", {"/p/a.gif\n/p/b.jpg"}},
        SplitCase{"keeps_drop_order", "/p/z.png\r\n/p/a.png\r\n", {"/p/z.png", "/p/a.png"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

struct NameCase {
    const char* name;
    std::string path;
    // Whether the path gives a row; fileName is the name column expected when it does.
    bool listed;
    std::string fileName;
};

void PrintTo(const NameCase& value, std::ostream* out) {
    *out << value.name;
}

class DropExtensionTest : public HandlersTest, public testing::WithParamInterface<NameCase> {};

// A refused path leaves no row; an accepted one gives one row whose name is the text after the
// last separator and whose path is the dropped text.
TEST_P(DropExtensionTest, ListsOnlyNamesEndingInAListedExtension) {
    Drop(GetParam().path);
    const auto& rows = runtime.Rows(c::kFileList);
    if (!GetParam().listed) {
        EXPECT_TRUE(rows.empty());
        return;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][c::kNameColumn], GetParam().fileName);
    EXPECT_EQ(rows[0][c::kPathColumn], GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropExtensionTest,
    testing::Values(NameCase{"upper_jpg", "/p/x.JPG", true, "x.JPG"},
                    NameCase{"lower_jpg", "/p/x.jpg", true, "x.jpg"},
                    NameCase{"upper_png", "/p/x.PNG", true, "x.PNG"},
                    NameCase{"lower_png", "/p/x.png", true, "x.png"},
                    NameCase{"mixed_case", "/p/x.Jpg", false, ""},
                    NameCase{"jpeg", "/p/x.jpeg", false, ""},
                    NameCase{"gif", "/p/x.gif", false, ""}, NameCase{"bmp", "/p/x.bmp", false, ""},
                    // Only the last three bytes count, not the dot.
                    NameCase{"no_dot", "/p/xjpg", true, "xjpg"},
                    NameCase{"name_is_extension", "/p/png", true, "png"},
                    NameCase{"short_name", "/p/pg", false, ""},
                    // A folder is taken by its name like a file.
                    NameCase{"folder", "/home/u/pics", false, ""},
                    NameCase{"folder_named_png", "/home/u/old.png", true, "old.png"},
                    // A trailing separator leaves an empty name.
                    NameCase{"trailing_separator", "/p/a.png/", false, ""},
                    NameCase{"no_separator", "a.png", true, "a.png"},
                    NameCase{"chinese_names", "/图片/照片.jpg", true, "照片.jpg"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Rows from a later drop follow the earlier ones, and a path already listed gets a second row.
TEST_F(HandlersTest, DropAppendsAfterEarlierRowsAndListsRepeatsAgain) {
    Drop("/pics/a.jpg");
    Drop("/pics/b.png\r\n/pics/a.jpg\r\n");
    EXPECT_THAT(ListedPaths(), ElementsAre("/pics/a.jpg", "/pics/b.png", "/pics/a.jpg"));
    EXPECT_EQ(runtime.Rows(c::kFileList)[1][c::kNameColumn], "b.png");
}

// /pics/a.jpg gives the directory /pics/ followed by the automatic folder name.
TEST_F(HandlersTest, OutputFolderFollowsTheFirstRowOfTheList) {
    Drop("/pics/a.jpg");
    EXPECT_EQ(Caption(c::kFolderLabel), "/pics/" + kAuto);
    // Files from elsewhere join the list, but the first row still decides.
    Drop("/new/b.jpg");
    EXPECT_EQ(Caption(c::kFolderLabel), "/pics/" + kAuto);
}

// /skipped/a.gif is refused, so /root.png is the first accepted piece and the folder becomes /
// followed by the automatic name.
TEST_F(HandlersTest, OutputFolderOfTheFirstAcceptedPiece) {
    Drop("/skipped/a.gif\r\n/root.png\r\n/pics/b.png\r\n");
    EXPECT_EQ(Caption(c::kFolderLabel), "/" + kAuto);
}

// A drop resets the controls even when it lists nothing; with no first row the label becomes the
// automatic name alone.
TEST_F(HandlersTest, DropThatAddsNothingStillResetsTheControls) {
    runtime.At(c::kProgressBar).position = 70;
    Drop("/pics/a.gif");
    EXPECT_FALSE(runtime.At(c::kHintLabel).visible);
    EXPECT_FALSE(runtime.At(c::kStartButton).disabled);
    EXPECT_EQ(runtime.At(c::kProgressBar).position, 0);
    EXPECT_EQ(Caption(c::kFolderLabel), kAuto);
}

// A later drop sets the automatic folder again, overriding the choice made through the dialog.
TEST_F(HandlersTest, DropReplacesAChosenFolder) {
    Drop("/pics/a.jpg");
    runtime.folderAnswers.push_back("/home/u/out");
    Click(c::kChooseButton);
    ASSERT_EQ(Caption(c::kFolderLabel), "/home/u/out");
    Drop("/pics/b.jpg");
    EXPECT_EQ(Caption(c::kFolderLabel), "/pics/" + kAuto);
}

// Both controls are also checked in the log, so rewriting either with its current value would fail
// the test too.
TEST_F(HandlersTest, DropLeavesThePercentLabelAndCaptionAlone) {
    runtime.At(c::kPercentLabel).caption = "100 %";
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    EXPECT_EQ(Caption(c::kPercentLabel), "100 %");
    EXPECT_EQ(Caption(c::kMainWindow), "Tolvane");
    EXPECT_TRUE(LogLines("Set " + std::string(c::kPercentLabel)).empty());
    EXPECT_TRUE(LogLines("Set " + std::string(c::kMainWindow)).empty());
}

// ---- Quality box ----

struct QualityCase {
    // typed is what goes into the box; shown is what the box holds after its handler has run.
    const char* name;
    std::string typed;
    std::string shown;
};

void PrintTo(const QualityCase& value, std::ostream* out) {
    *out << value.name;
}

class QualityClampTest : public HandlersTest, public testing::WithParamInterface<QualityCase> {};

TEST_P(QualityClampTest, KeepsTheNumberWithinZeroToHundred) {
    Type(GetParam().typed);
    EXPECT_EQ(Caption(c::kQualityBox), GetParam().shown);
    // The correction raises the handler once more, which changes nothing.
    const size_t corrections = GetParam().typed == GetParam().shown ? 0 : 1;
    EXPECT_EQ(LogLines("Set " + std::string(c::kQualityBox)).size(), 1 + corrections);
}

// The box keeps any text whose number lies in 0 to 100 within a small tolerance and writes 0 or
// 100 otherwise: 100.00000005 stays, 100.0000002 becomes 100. Text with no number, such as abc or
// empty, counts as 0 and stays; 1e400 clamps to 100. The full-width cases are read as numbers too:
// full_width_250 clamps to 100 and full_width_minus to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, QualityClampTest,
    testing::Values(
        QualityCase{"minus_three", "-3", "0"}, QualityCase{"two_digits_of_250", "25", "25"},
        QualityCase{"two_fifty", "250", "100"},
        QualityCase{"letters", "abc", "abc"},  // its number is 0
        QualityCase{"exponent", "1e3", "100"},
        QualityCase{"inside_tolerance_above", "100.00000005", "100.00000005"},
        QualityCase{"beyond_tolerance_above", "100.0000002", "100"},
        QualityCase{"inside_tolerance_below", "-0.00000005", "-0.00000005"},
        QualityCase{"beyond_tolerance_below", "-0.0000002", "0"}, QualityCase{"zero", "0", "0"},
        QualityCase{"hundred", "100", "100"}, QualityCase{"empty", "", ""},
        QualityCase{"full_width_sixty", "\xEF\xBC\x96\xEF\xBC\x90", "\xEF\xBC\x96\xEF\xBC\x90"},
        QualityCase{"full_width_250", "\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90", "100"},
        QualityCase{"full_width_minus", "\xEF\xBC\x8D\xEF\xBC\x93", "0"},
        QualityCase{"overflowing", "1e400", "100"}),
    [](const testing::TestParamInfo<QualityCase>& info) { return info.param.name; });

// Each keystroke is its own Type: 2 and 25 stay, 250 becomes 100; the lone minus is not checked,
// only -3, which clamps to 0.
TEST_F(HandlersTest, TypingDigitByDigitClampsOnlyWhenTheNumberLeavesTheRange) {
    Type("2");
    Type("25");
    EXPECT_EQ(Caption(c::kQualityBox), "25");
    Type("250");
    EXPECT_EQ(Caption(c::kQualityBox), "100");
    Type("-");
    Type("-3");
    EXPECT_EQ(Caption(c::kQualityBox), "0");
}

// ---- Choose and clear ----

TEST_F(HandlersTest, ChooseAsksForTheOutputFolderWithFilesListed) {
    Drop("/pics/a.jpg");
    runtime.folderAnswers.push_back("/home/u/out");
    Click(c::kChooseButton);
    // The log line records the dialog's title and that files were listed when it opened.
    EXPECT_THAT(LogLines("ChooseFolder"), ElementsAre("ChooseFolder \"保存路径\" with files"));
    EXPECT_EQ(Caption(c::kFolderLabel), "/home/u/out");
}

TEST_F(HandlersTest, CancelledChoiceKeepsTheOutputFolder) {
    Drop("/pics/a.jpg");
    Click(c::kChooseButton);  // no answer: the user cancelled
    EXPECT_EQ(Caption(c::kFolderLabel), "/pics/" + kAuto);
}

TEST_F(HandlersTest, ChosenFileBecomesTheOutputFolder) {
    // Whatever path the dialog returns, even a file's, becomes the label's caption as it is.
    runtime.folderAnswers.push_back("/home/u/notes.txt");
    Click(c::kChooseButton);
    EXPECT_EQ(Caption(c::kFolderLabel), "/home/u/notes.txt");
}

TEST_F(HandlersTest, ClearResetsListHintFolderBarAndStartInThatOrder) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    runtime.At(c::kProgressBar).position = 100;
    runtime.At(c::kPercentLabel).caption = "100 %";
    Type("80");
    // Cleared so the log holds only what the clear button does.
    runtime.ClearLog();

    Click(c::kClearButton);

    // Clear writes exactly these five steps in this order; the percent label, quality box and
    // caption keep their values.
    EXPECT_THAT(runtime.Log(),
                ElementsAre("ListClear " + std::string(c::kFileList),
                            SetLine(c::kHintLabel, Property::Visible, true),
                            SetLine(c::kFolderLabel, Property::Caption, std::string()),
                            SetLine(c::kProgressBar, Property::Position, int32_t{0}),
                            SetLine(c::kStartButton, Property::Disabled, true)));
    EXPECT_TRUE(runtime.Rows(c::kFileList).empty());
    EXPECT_EQ(Caption(c::kPercentLabel), "100 %");
    EXPECT_EQ(Caption(c::kQualityBox), "80");
    EXPECT_EQ(Caption(c::kMainWindow), "Tolvane");
}

// ---- The run ----

TEST_F(HandlersTest, RunOverThreeRowsShowsBarOneFileAheadOfTheLabel) {
    // At the pump after pass i the bar shows (i+1) of 3 and the label i of 3, so the bar runs one
    // file ahead; the pass past the end shows 100 and 100 %.
    Drop("/pics/a.jpg\r\n/pics/b.png\r\n/pics/c.jpg\r\n");
    EXPECT_THAT(Run(), ElementsAre(Pass{33, "0 %"}, Pass{66, "33.33 %"}, Pass{100, "66.67 %"},
                                   Pass{100, "100 %"}));
}

TEST_F(HandlersTest, RunConvertsEveryRowIntoTheFolderAndOnePastTheEnd) {
    Drop("/pics/a.jpg\r\n/pics/b.png\r\n");
    Run();
    // Two rows plus the extra pass past the last row.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].source, "/pics/a.jpg");
    // The destination is the folder label followed by the source's file name.
    EXPECT_EQ(calls[0].destination, "/pics/缩小后图/a.jpg");
    // A PNG keeps its name: the file holds JPEG data all the same.
    EXPECT_EQ(calls[1].source, "/pics/b.png");
    EXPECT_EQ(calls[1].destination, "/pics/缩小后图/b.png");
    // The extra pass reads the empty cells past the last row.
    EXPECT_EQ(calls[2].source, "");
    EXPECT_EQ(calls[2].destination, "/pics/缩小后图/");
    // Every call, the extra pass included, gets the same fixed settings and the quality box's 60.
    for (const Call& call : calls) {
        EXPECT_EQ(call.grayscale, 0);
        EXPECT_EQ(call.quality, 60);
        EXPECT_EQ(call.optimize, 1);
        EXPECT_EQ(call.smoothing, 0);
    }
}

TEST_F(HandlersTest, RunCreatesTheFolderFirstAndOpensItLast) {
    Drop("/pics/a.jpg");
    // The run carries on even though CreateFolder reports failure.
    runtime.createFolderResult = false;  // already there; the run goes on
    runtime.ClearLog();
    Run();
    const std::vector<std::string>& log = runtime.Log();
    ASSERT_GE(log.size(), 3u);
    // CreateFolder is the run's second logged step, before any file converts; opening the folder
    // is the very last step.
    EXPECT_EQ(log[1], "CreateFolder \"/pics/缩小后图/\"");
    EXPECT_EQ(log.back(), "ShellOpen \"/pics/缩小后图/\"");
    // The one row plus the extra pass.
    EXPECT_EQ(calls.size(), 2u);
}

// The caption turns busy only after the first pass, so the first call still sees the idle caption;
// every pump, the last included, sees busy, and the idle caption returns after the run.
TEST_F(HandlersTest, CaptionShowsTheRunFromTheEndOfTheFirstPass) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    std::vector<std::string> captions;
    runtime.onPump = [&] { captions.push_back(Caption(c::kMainWindow)); };
    Click(c::kStartButton);
    EXPECT_EQ(calls[0].captionDuring, "Tolvane");
    EXPECT_EQ(calls[1].captionDuring, kBusy);
    EXPECT_EQ(calls[2].captionDuring, kBusy);
    EXPECT_THAT(captions, ElementsAre(kBusy, kBusy, kBusy));
    EXPECT_EQ(Caption(c::kMainWindow), "Tolvane");
}

TEST_F(HandlersTest, HundredRowsShowTheBarAsDoubleArithmeticTruncatesIt) {
    // 100 rows make 101 passes, the last past the end.
    ListFiles(100);
    const std::vector<Pass> passes = Run();
    ASSERT_EQ(passes.size(), 101u);
    // 29 / 100 * 100 lies just below 29.
    EXPECT_EQ(passes[28].bar, 28);
    // Likewise 57/100*100 and 58/100*100 fall just below 57 and 58, so passes 56 and 57 show 56
    // and 57; 100/100*100 is exact.
    EXPECT_EQ(passes[56].bar, 56);
    EXPECT_EQ(passes[57].bar, 57);
    EXPECT_EQ(passes[99].bar, 100);
    // The label rounds rather than truncates: 29/100*100 shows as 29 %.
    EXPECT_EQ(passes[29].label, "29 %");
    EXPECT_EQ(passes[100], (Pass{100, "100 %"}));
}

struct PercentCase {
    int rows;
    int pass;
    std::string label;
};

void PrintTo(const PercentCase& value, std::ostream* out) {
    *out << value.rows << " rows, pass " << value.pass;
}

class PercentLabelTest : public HandlersTest, public testing::WithParamInterface<PercentCase> {};

// pass indexes Run's passes; the label there shows pass / rows of the files done, rounded to two
// decimals with trailing zeros dropped.
TEST_P(PercentLabelTest, WritesTheShareRoundedToTwoDecimals) {
    ListFiles(GetParam().rows);
    EXPECT_EQ(Run().at(static_cast<size_t>(GetParam().pass)).label, GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Cases, PercentLabelTest,
                         testing::Values(PercentCase{3, 0, "0 %"},      // no "0.00" after start
                                         PercentCase{8, 1, "12.5 %"},   // one decimal
                                         PercentCase{32, 1, "3.13 %"},  // 3.125 rounds up
                                         PercentCase{64, 1, "1.56 %"},  // 1.5625 rounds down
                                         PercentCase{6, 1, "16.67 %"},  // 16.666...
                                         PercentCase{7, 3, "42.86 %"},  // 42.857...
                                         PercentCase{1, 1, "100 %"},    // no ".00"
                                         PercentCase{200, 1, "0.5 %"},
                                         // 14.375 is stored just below; the nudge
                                         // before rounding lifts it to 14.38.
                                         PercentCase{160, 23, "14.38 %"}));

TEST_F(HandlersTest, EmptyListRunsOnePassAndShowsItComplete) {
    // No row is listed, so the single pass is the extra one.
    Drop("/pics/a.gif");  // adds no row but enables the start button
    EXPECT_THAT(Run(), ElementsAre(Pass{100, "100 %"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, "");
    // With no row the destination is the automatic name alone, the empty source adding nothing to
    // it.
    EXPECT_EQ(calls[0].destination, kAuto);
    EXPECT_EQ(Caption(c::kMainWindow), "Tolvane");
    // The run still opens the folder, here the automatic name alone.
    EXPECT_THAT(runtime.shellOpened, ElementsAre(kAuto));
}

struct DestinationCase {
    const char* name;
    std::string folder;
    std::string destination;
};

void PrintTo(const DestinationCase& value, std::ostream* out) {
    *out << value.name;
}

class DestinationTest : public HandlersTest, public testing::WithParamInterface<DestinationCase> {};

// The folder label is written straight after the drop, so the run uses that text: a separator is
// added only when the folder does not already end in one, and an empty folder leaves the bare
// name.
TEST_P(DestinationTest, JoinsFolderAndNameWithOneSeparator) {
    Drop("/pics/a.jpg");
    runtime.At(c::kFolderLabel).caption = GetParam().folder;
    Run();
    EXPECT_EQ(calls.at(0).destination, GetParam().destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationTest,
    testing::Values(DestinationCase{"chosen", "/home/u/out", "/home/u/out/a.jpg"},
                    DestinationCase{"automatic", "/pics/缩小后图/", "/pics/缩小后图/a.jpg"},
                    DestinationCase{"root", "/", "/a.jpg"}, DestinationCase{"empty", "", "a.jpg"}),
    [](const testing::TestParamInfo<DestinationCase>& info) { return info.param.name; });

struct QualityArgumentCase {
    const char* name;
    std::string box;
    int32_t quality;
};

void PrintTo(const QualityArgumentCase& value, std::ostream* out) {
    *out << value.name;
}

class RunQualityTest : public HandlersTest,
                       public testing::WithParamInterface<QualityArgumentCase> {};

// The box text is written straight in rather than typed, so the run reads it as given and
// truncates its number toward zero: 60.9 gives 60, -0.5 gives 0, 100.00000005 gives 100, and text
// with no number gives 0.
TEST_P(RunQualityTest, PassesTheBoxNumberTruncatedTowardZero) {
    Drop("/pics/a.jpg");
    runtime.At(c::kQualityBox).caption = GetParam().box;
    Run();
    EXPECT_EQ(calls.at(0).quality, GetParam().quality);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunQualityTest,
    testing::Values(QualityArgumentCase{"sixty", "60", 60},
                    QualityArgumentCase{"fraction", "60.9", 60},
                    QualityArgumentCase{"negative_fraction", "-0.5", 0},
                    QualityArgumentCase{"just_above_100", "100.00000005", 100},
                    QualityArgumentCase{"empty", "", 0}, QualityArgumentCase{"letters", "abc", 0},
                    QualityArgumentCase{"full_width", "\xEF\xBC\x97\xEF\xBC\x95", 75}),
    [](const testing::TestParamInfo<QualityArgumentCase>& info) { return info.param.name; });

// Typing 90 and choosing a folder at the first pump change the second file's quality and
// destination, and the folder opened at the end is the one chosen then.
TEST_F(HandlersTest, RunReadsQualityAndFolderAfreshForEveryFile) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    runtime.onPump = [&] {
        if (calls.size() == 1) {
            Type("90");
            runtime.folderAnswers.push_back("/home/u/out");
            Click(c::kChooseButton);
        }
    };
    Click(c::kStartButton);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].quality, 60);
    EXPECT_EQ(calls[1].quality, 90);
    EXPECT_EQ(calls[1].destination, "/home/u/out/b.jpg");
    EXPECT_THAT(runtime.shellOpened, ElementsAre("/home/u/out"));
}

// The run keeps the row count taken at its start, so after a clear at the first pump passes 1 to 3
// read empty cells and the converter is still called four times.
TEST_F(HandlersTest, ClearDuringARunLeavesTheRemainingPassesEmpty) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n/pics/c.jpg\r\n");
    runtime.onPump = [&] {
        if (calls.size() == 1) {
            Click(c::kClearButton);
        }
    };
    Click(c::kStartButton);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].source, "");
    EXPECT_EQ(calls[3].source, "");
    // The folder was emptied with the list, and the run ends on it.
    EXPECT_THAT(runtime.shellOpened, ElementsAre(""));
}

TEST_F(HandlersTest, DropDuringARunJoinsTheListButNotTheRun) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    runtime.onPump = [&] {
        if (calls.size() == 1) {
            runtime.At(c::kFolderLabel).caption = "/elsewhere/";
            Drop("/new/c.jpg");
        }
    };
    Click(c::kStartButton);
    // The drop added a third row, but the run's count was taken before it.
    EXPECT_EQ(calls.size(), 3u);  // two rows and the extra pass, as counted at the start
    EXPECT_EQ(runtime.Rows(c::kFileList).size(), 3u);
    // The drop set the automatic folder again, which the next file uses.
    EXPECT_EQ(calls[1].destination, "/pics/缩小后图/b.jpg");
}

TEST_F(HandlersTest, ClosingTheWindowEndsTheRunAfterTheCurrentFile) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n/pics/c.jpg\r\n");
    runtime.pumpResult = false;  // the user closed the window during the first file
    runtime.ClearLog();
    Click(c::kStartButton);
    // The run stops at the first pump that reports the window closed, after only the first file
    // and before opening any folder.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(runtime.shellOpened.empty());
    // After the pump nothing touched the window.
    EXPECT_EQ(runtime.Log().back(), "PumpPendingMessages");
}

TEST_F(HandlersTest, SecondRunStartedDuringARunCompletesWithinIt) {
    Drop("/pics/a.jpg");
    // Makes only the first pump start a second run, so the inner run's own pumps start nothing
    // more.
    bool nested = false;
    runtime.onPump = [&] {
        if (!nested) {
            nested = true;
            Click(c::kStartButton);
        }
    };
    Click(c::kStartButton);
    std::vector<std::string> sources;
    for (const Call& call : calls) {
        sources.push_back(call.source);
    }
    // The inner run's two passes come between the outer run's two.
    EXPECT_THAT(sources, ElementsAreArray({"/pics/a.jpg", "/pics/a.jpg", "", ""}));
    // Each run opens the folder at its end.
    EXPECT_EQ(runtime.shellOpened.size(), 2u);
}

// ---- What the run tells ----

struct OutcomeCase {
    const char* name;
    Conversion answer;
    // colour and tooltip are the mark expected on the row after the run.
    RowColour colour;
    const char* tooltip;
    // The file's line in the report; empty: no report.
    const char* line;
};

void PrintTo(const OutcomeCase& value, std::ostream* out) {
    *out << value.name;
}

class RunOutcomeTest : public HandlersTest, public testing::WithParamInterface<OutcomeCase> {};

// The sources that users meet, as the engine tells of them: the row shows
// what became of its file, and a failure is reported by name and reason.
TEST_P(RunOutcomeTest, MarksTheRowAndReportsAFailure) {
    // answers is filled after the drop; the converter reads it only while the run converts.
    Drop("/pics/a.png");
    answers["/pics/a.png"] = GetParam().answer;
    Run();
    EXPECT_EQ(MarkOf(0), (Mark{GetParam().colour, GetParam().tooltip}));
    // An empty line means no dialog at all; otherwise exactly one dialog with the one-file heading
    // and that line.
    if (*GetParam().line == '\0') {
        EXPECT_TRUE(runtime.warningsShown.empty());
    } else {
        EXPECT_THAT(
            runtime.warningsShown,
            ElementsAre(Warning{"Tolvane", std::string("1 个文件未能转换：\n") + GetParam().line}));
    }
    // The folder opens once either way; a failure does not stop the end of the run.
    EXPECT_EQ(runtime.shellOpened.size(), 1u);
}

// For a failure the tooltip is the reason text behind a fixed prefix, and the report line is the
// file name, a dash and that same text; a CRC detail adds a note in brackets, while system errors
// ENOSPC and EACCES pick their own texts. Warnings give dark orange with their texts joined after
// another prefix, a kind warned twice listed once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutcomeTest,
    testing::Values(
        OutcomeCase{"converted", Conversion{}, RowColour::Plain, "", ""},
        OutcomeCase{"missing", kMissing, RowColour::Red, "未能转换：找不到源文件",
                    "a.png — 找不到源文件"},
        OutcomeCase{"text_named_png", Failed(kConvertNotReadable, kReasonUnknownFormat),
                    RowColour::Red, "未能转换：无法识别的图片格式", "a.png — 无法识别的图片格式"},
        OutcomeCase{"png_bad_crc",
                    Failed(kConvertNotReadable, kReasonDamaged, kFormatPng, kVariantNone,
                           kSettingNone, 0, "IHDR: CRC error"),
                    RowColour::Red, "未能转换：文件已损坏（CRC 错误）",
                    "a.png — 文件已损坏（CRC 错误）"},
        OutcomeCase{
            "cmyk_jpeg",
            Failed(kConvertNotReadable, kReasonUnsupportedVariant, kFormatJpeg, kVariantJpegCmyk),
            RowColour::Red, "未能转换：不支持 CMYK JPEG", "a.png — 不支持 CMYK JPEG"},
        OutcomeCase{"pcx_unknown_version",
                    Failed(kConvertNotReadable, kReasonUnsupportedVariant, kFormatPcx,
                           kVariantPcxVersion, kSettingNone, 0, "version 9"),
                    RowColour::Red, "未能转换：不支持此版本的 PCX", "a.png — 不支持此版本的 PCX"},
        OutcomeCase{"temporary_folder_full",
                    Failed(kConvertNotReadable, kReasonTempSpaceFull, kFormatPng, kVariantNone,
                           kSettingNone, ENOSPC, "No space left on device"),
                    RowColour::Red, "未能转换：临时文件夹空间不足", "a.png — 临时文件夹空间不足"},
        OutcomeCase{"read_only_output_folder",
                    Failed(kConvertWriteFailed, kReasonPermissionDenied, kFormatPng, kVariantNone,
                           kSettingNone, EACCES, "Permission denied"),
                    RowColour::Red, "未能转换：无法写入输出文件夹（权限不足）",
                    "a.png — 无法写入输出文件夹（权限不足）"},
        OutcomeCase{"quality_0",
                    Failed(kConvertInvalidArguments, kReasonInvalidSettings, kFormatNone,
                           kVariantNone, kSettingQuality),
                    RowColour::Red, "未能转换：图片质量须为 1 到 100",
                    "a.png — 图片质量须为 1 到 100"},
        // Converted all the same: marked, but nothing to report.
        OutcomeCase{"jpeg_cut_short",
                    Warned(kFormatJpeg, {kWarningDataEndedEarly, kWarningDataEndedEarly}),
                    RowColour::DarkOrange, "已转换，但文件不完整，缺失的部分显示为灰色", ""},
        OutcomeCase{
            "two_kinds_of_warning",
            Warned(kFormatPng, {kWarningProfileIgnored, kWarningTagIgnored}), RowColour::DarkOrange,
            "已转换，但其中的颜色配置文件无法使用，已忽略；文件中有无效的附加信息，已忽略", ""},
        // A failure is a failure, whatever was warned before it.
        OutcomeCase{"failed_after_warnings",
                    [] {
                        Conversion failed = Warned(kFormatJpeg, {kWarningDataEndedEarly});
                        // Result set to failure after warnings were recorded: the row turns red
                        // and the tooltip shows only the failure.
                        failed.result = kConvertNotReadable;
                        failed.outcome.reason = kReasonDamaged;
                        return failed;
                    }(),
                    RowColour::Red, "未能转换：文件已损坏", "a.png — 文件已损坏"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// At a run's end the caption is restored, then the report is shown, then the folder is opened,
// with nothing logged after it.
TEST_F(HandlersTest, ReportComesAfterTheRunAndBeforeTheFolderOpens) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    answers["/pics/a.jpg"] = kMissing;
    runtime.ClearLog();
    Run();
    std::vector<std::string> steps;
    // Keeps only caption writes, warnings and folder openings, the steps whose order is checked.
    for (const std::string& line : runtime.Log()) {
        if (line.rfind("Set " + std::string(c::kMainWindow), 0) == 0 ||
            line.rfind("ShowWarning", 0) == 0 || line.rfind("ShellOpen", 0) == 0) {
            steps.push_back(line);
        }
    }
    ASSERT_GE(steps.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(steps.end() - 3, steps.end()),
                ElementsAre(SetLine(c::kMainWindow, Property::Caption, std::string("Tolvane")),
                            "ShowWarning \"Tolvane\" \"1 个文件未能转换：\na.jpg — 找不到源文件\"",
                            "ShellOpen \"/pics/缩小后图/\""));
    EXPECT_EQ(runtime.Log().back(), "ShellOpen \"/pics/缩小后图/\"");
}

// A run where every file converted says nothing more than before, and the
// extra pass, which finds no row, is no failure.
TEST_F(HandlersTest, CleanRunShowsNoReportAndLeavesTheRowsPlain) {
    Drop("/pics/a.jpg\r\n/pics/b.png\r\n");
    Run();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(runtime.warningsShown.empty());
    EXPECT_EQ(MarkOf(0), kPlain);
    EXPECT_EQ(MarkOf(1), kPlain);
    // No mark is written for index 2, the empty row read by the extra pass.
    EXPECT_TRUE(LogLines("ListMarkRow " + std::string(c::kFileList) + " 2").empty());
}

struct ReportSizeCase {
    int failures;
    size_t lines;  // of files, after the heading
    bool more;
};

void PrintTo(const ReportSizeCase& value, std::ostream* out) {
    *out << value.failures << " failures";
}

class ReportSizeTest : public HandlersTest, public testing::WithParamInterface<ReportSizeCase> {};

TEST_P(ReportSizeTest, ListsTenFilesAtMostInTheirOrder) {
    // The rows are f0 to f(failures+1); f0 and f1 convert, so the failing names start at f2.
    ListFiles(GetParam().failures + 2);
    // The first two convert; every other file is missing.
    for (int i = 2; i < GetParam().failures + 2; ++i) {
        answers["/pics/f" + std::to_string(i) + ".jpg"] = kMissing;
    }
    Run();
    ASSERT_EQ(runtime.warningsShown.size(), 1u);
    std::vector<std::string> lines;
    std::string text = runtime.warningsShown[0].text;
    // Splits the dialog text on each newline, dropping the newlines; the piece after the last one
    // is added below.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
        lines.push_back(text.substr(0, at));
        text.erase(0, at + 1);
    }
    lines.push_back(text);
    // The heading counts every failure, even those past the ten listed.
    std::vector<std::string> expected = {std::to_string(GetParam().failures) + " 个文件未能转换："};
    for (size_t i = 0; i < GetParam().lines; ++i) {
        expected.push_back("f" + std::to_string(i + 2) + ".jpg — 找不到源文件");
    }
    // When more than ten failed, an ellipsis line closes the list.
    if (GetParam().more) {
        expected.push_back("……");
    }
    EXPECT_EQ(lines, expected);
}

// 11 failures give ten lines and the ellipsis; exactly ten give ten lines and no ellipsis.
INSTANTIATE_TEST_SUITE_P(Cases, ReportSizeTest,
                         testing::Values(ReportSizeCase{1, 1, false}, ReportSizeCase{10, 10, false},
                                         ReportSizeCase{11, 10, true},
                                         ReportSizeCase{25, 10, true}));

// A name made on a GBK system is reported under its own bytes; the window
// shows it decoded.
TEST_F(HandlersTest, ReportNamesTheFileByItsBytes) {
    const std::string gbk = "/pics/\xB2\xE2\xCA\xD4.png";  // 测试.png
    Drop(gbk);
    answers[gbk] = kMissing;
    Run();
    ASSERT_EQ(runtime.warningsShown.size(), 1u);
    // Only the part after the last separator appears, with its bytes as dropped.
    EXPECT_EQ(runtime.warningsShown[0].text,
              "1 个文件未能转换：\n\xB2\xE2\xCA\xD4.png — 找不到源文件");
}

TEST_F(HandlersTest, NewRunStartsWithEveryRowPlain) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    answers["/pics/a.jpg"] = kMissing;
    answers["/pics/b.jpg"] = Warned(kFormatJpeg, {kWarningCorruptData});
    Run();
    ASSERT_EQ(MarkOf(0).colour, RowColour::Red);
    ASSERT_EQ(MarkOf(1).colour, RowColour::DarkOrange);

    answers.clear();
    std::vector<Mark> whileFirstConverts;
    duringConvert = [&] {
        // Calls 0 to 2 were the first run's, so the fourth call is the second run's first file,
        // and every row must already be plain by then.
        if (calls.size() == 4) {  // after the first run's three
            whileFirstConverts = {MarkOf(0), MarkOf(1)};
        }
    };
    Run();
    EXPECT_EQ(whileFirstConverts, (std::vector<Mark>{kPlain, kPlain}));
    EXPECT_EQ(MarkOf(0), kPlain);
    EXPECT_EQ(MarkOf(1), kPlain);
    // The second run had no failure, so no further dialog was added.
    EXPECT_EQ(runtime.warningsShown.size(), 1u);  // the first run's only
}

// Clear removes the marks with the rows, so a row later dropped into the same position starts
// plain.
TEST_F(HandlersTest, ClearTakesTheMarksWithTheRows) {
    Drop("/pics/a.jpg");
    answers["/pics/a.jpg"] = kMissing;
    Run();
    Click(c::kClearButton);
    Drop("/pics/b.jpg");
    EXPECT_EQ(MarkOf(0), kPlain);
}

// A second run started between two files of the first completes inside it
// with its own report; each pass marks its row afresh, so the rows show
// what their latest conversion said.
TEST_F(HandlersTest, NestedRunReportsItsOwnFailuresAndLaterPassesMarkAfresh) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    answers["/pics/a.jpg"] = kMissing;
    answers["/pics/b.jpg"] = Failed(kConvertNotReadable, kReasonUnknownFormat);
    bool nested = false;
    runtime.onPump = [&] {
        if (!nested) {
            nested = true;
            Click(c::kStartButton);
            // Set right before the outer run goes on to b.
            answers.erase("/pics/b.jpg");
        }
    };
    Click(c::kStartButton);
    // The inner run finished first and met both failures; the outer run reached b after its answer
    // was erased, so it reports only a and leaves b's row plain.
    EXPECT_THAT(runtime.warningsShown,
                ElementsAre(Warning{"Tolvane",
                                    "2 个文件未能转换：\na.jpg — 找不到源文件\n"
                                    "b.jpg — 无法识别的图片格式"},
                            Warning{"Tolvane", "1 个文件未能转换：\na.jpg — 找不到源文件"}));
    EXPECT_EQ(MarkOf(0).colour, RowColour::Red);
    EXPECT_EQ(MarkOf(1), kPlain);
    EXPECT_EQ(runtime.shellOpened.size(), 2u);
}

// The run's count of rows was taken before the drop; its extra pass meets
// the first dropped row, whose file is the user's like any other. The rows
// after it are not converted and stay plain.
TEST_F(HandlersTest, RowsDroppedDuringARunAreMarkedOnlyWhenConverted) {
    Drop("/pics/a.jpg");
    answers["/new/b.jpg"] = kMissing;
    answers["/new/c.jpg"] = kMissing;
    runtime.onPump = [&] {
        if (calls.size() == 1) {
            Drop("/new/b.jpg\r\n/new/c.jpg\r\n");
        }
    };
    Click(c::kStartButton);
    // The one row and the extra pass, which met /new/b.jpg.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(MarkOf(1).colour, RowColour::Red);
    EXPECT_EQ(MarkOf(2), kPlain);
    EXPECT_THAT(runtime.warningsShown,
                ElementsAre(Warning{"Tolvane", "1 个文件未能转换：\nb.jpg — 找不到源文件"}));
}

// Cleared during the run: the file that failed before is still reported,
// while the passes over the empty list read no file and are no failures.
TEST_F(HandlersTest, PassesAfterAClearAreNoFailures) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n/pics/c.jpg\r\n");
    answers["/pics/a.jpg"] = kMissing;
    runtime.onPump = [&] {
        if (calls.size() == 1) {
            Click(c::kClearButton);
        }
    };
    Click(c::kStartButton);
    // One listed file, two passes over the cleared list, and the extra pass.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_THAT(runtime.warningsShown,
                ElementsAre(Warning{"Tolvane", "1 个文件未能转换：\na.jpg — 找不到源文件"}));
    EXPECT_EQ(LogLines("ListMarkRow").size(), 4u);  // three at the start, then a's
}

// Closing ends the run before its report, so a's failure is never shown and no folder opens.
TEST_F(HandlersTest, ClosingTheWindowDuringARunReportsNothing) {
    Drop("/pics/a.jpg\r\n/pics/b.jpg\r\n");
    answers["/pics/a.jpg"] = kMissing;
    runtime.pumpResult = false;
    Click(c::kStartButton);
    EXPECT_TRUE(runtime.warningsShown.empty());
    EXPECT_TRUE(runtime.shellOpened.empty());
}

}  // namespace
}  // namespace tolvane::app
