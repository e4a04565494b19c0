/*
 * Checks the Chinese texts that ReasonText and WarningTexts build from a conversion outcome. Facts
 * gives each case the reason, format, variant, setting, error number and detail it needs, and
 * OutcomeOf or Warned turns that into a zero-filled ConvertOutcome. One test walks every reason,
 * variant, setting and warning kind to show each text is distinct. A parameterised table then
 * fixes the exact text for typical sources, library messages, error numbers and codes outside the
 * table. Further tests cover how warnings are merged, ordered and capped.
 */
#include "reason_texts.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Each field defaults to the table's "none" value, so a case names only what it changes.
struct Facts {
    int32_t reason = kReasonNone;
    int32_t format = kFormatNone;
    int32_t variant = kVariantNone;
    int32_t setting = kSettingNone;
    int32_t systemError = 0;
    const char* detail = "";
};

// Copies the facts into a zero-initialised outcome; warnings stay empty.
ConvertOutcome OutcomeOf(const Facts& facts) {
    ConvertOutcome outcome{};
    outcome.reason = facts.reason;
    outcome.format = facts.format;
    outcome.variant = facts.variant;
    outcome.setting = facts.setting;
    outcome.systemError = facts.systemError;
    // The buffer starts zeroed and at most size minus one bytes are copied, so the detail always
    // ends in a terminator; a longer detail is cut short.
    std::strncpy(outcome.detail, facts.detail, sizeof outcome.detail - 1);
    return outcome;
}

// Builds an outcome that carries only warnings, each raised once, in the given order.
ConvertOutcome Warned(int32_t format, const std::vector<std::pair<int32_t, const char*>>& raised) {
    ConvertOutcome outcome{};
    outcome.format = format;
    for (const auto& [kind, text] : raised) {
        // Past kConvertMaxWarnings a warning is no longer stored, but warningCount still grows, as
        // the engine's own count would.
        if (outcome.warningCount < kConvertMaxWarnings) {
            ConvertWarning& warning = outcome.warnings[outcome.warningCount];
            warning.kind = kind;
            warning.count = 1;
            std::strncpy(warning.text, text, sizeof warning.text - 1);
        }
        ++outcome.warningCount;
    }
    return outcome;
}

// The table's own text: no fallback, and no English of the libraries.
void ExpectOwnChineseText(const std::string& text) {
    // This is the text given for a reason code the table does not know (see unknown_reason below).
    EXPECT_NE(text, "转换失败");
    // This prefix marks the fallback for an unknown variant (see unknown_variant below).
    EXPECT_THAT(text, Not(HasSubstr("不支持此类")));
    EXPECT_FALSE(text.empty());
}

// Every reason, variant and setting has a text of its own, so that the user
// can tell any two apart.
TEST(ReasonTextsTest, EveryReasonVariantAndSettingHasItsOwnText) {
    std::set<std::string> texts;
    int32_t count = 0;
    // Assumes the reason codes are contiguous from kReasonSourceMissing to kReasonDoesNotFit.
    for (int32_t reason = kReasonSourceMissing; reason <= kReasonDoesNotFit; ++reason) {
        if (reason == kReasonUnsupportedVariant || reason == kReasonInvalidSettings) {
            continue;  // they say which variant, which setting
        }
        SCOPED_TRACE(reason);
        const std::string text = ReasonText(OutcomeOf({.reason = reason}));
        ExpectOwnChineseText(text);
        texts.insert(text);
        ++count;
    }
    std::vector<int32_t> variants;
    // Variant codes from kVariantJpegCmyk to kVariantHeifCodec are taken as contiguous; the two
    // HEIF codes outside that run are added by hand.
    for (int32_t variant = kVariantJpegCmyk; variant <= kVariantHeifCodec; ++variant) {
        variants.push_back(variant);
    }
    variants.insert(variants.end(), {kVariantHeifSequence, kVariantHeifFeature});
    for (const int32_t variant : variants) {
        SCOPED_TRACE(variant);
        const std::string text =
            ReasonText(OutcomeOf({.reason = kReasonUnsupportedVariant, .variant = variant}));
        ExpectOwnChineseText(text);
        // rfind from position 0 only tests for a prefix: every variant text must begin with the
        // same word as the unknown-variant fallback.
        EXPECT_EQ(text.rfind("不支持", 0), 0u) << text;
        texts.insert(text);
        ++count;
    }
    for (int32_t setting = kSettingSource; setting <= kSettingSmoothing; ++setting) {
        SCOPED_TRACE(setting);
        const std::string text =
            ReasonText(OutcomeOf({.reason = kReasonInvalidSettings, .setting = setting}));
        ExpectOwnChineseText(text);
        texts.insert(text);
        ++count;
    }
    // Any two equal texts collapse in the set, making its size smaller than count.
    EXPECT_EQ(texts.size(), static_cast<size_t>(count));
}

// One row of the table below: name becomes the test's name, text is the exact string expected.
struct ReasonCase {
    const char* name;
    Facts facts;
    std::string text;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const ReasonCase& value, std::ostream* out) {
    *out << value.name;
}

class ReasonTextTest : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTextTest, SaysTheReasonAndWhatTheDetailAdds) {
    // The whole string is compared, so a missing or extra parenthesis fails as surely as a wrong
    // reason.
    EXPECT_EQ(ReasonText(OutcomeOf(GetParam().facts)), GetParam().text);
}

// The name lambda turns each case's name into the test's suffix, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReasonTextTest,
    testing::Values(
        // The sources a user meets, with what the engine says of them.
        ReasonCase{"missing", {.reason = kReasonSourceMissing}, "找不到源文件"},
        ReasonCase{"text_named_png", {.reason = kReasonUnknownFormat}, "无法识别的图片格式"},
        ReasonCase{"png_bad_crc",
                   {.reason = kReasonDamaged, .format = kFormatPng, .detail = "IHDR: CRC error"},
                   "文件已损坏（CRC 错误）"},
        ReasonCase{"cmyk_jpeg",
                   {.reason = kReasonUnsupportedVariant,
                    .format = kFormatJpeg,
                    .variant = kVariantJpegCmyk},
                   "不支持 CMYK JPEG"},
        ReasonCase{"pcx_unknown_version",
                   {.reason = kReasonUnsupportedVariant,
                    .format = kFormatPcx,
                    .variant = kVariantPcxVersion,
                    .detail = "version 9"},
                   "不支持此版本的 PCX"},
        ReasonCase{"quality_0",
                   {.reason = kReasonInvalidSettings, .setting = kSettingQuality},
                   "图片质量须为 1 到 100"},
        ReasonCase{"temporary_folder_full",
                   {.reason = kReasonTempSpaceFull,
                    .systemError = ENOSPC,
                    .detail = "No space left on device"},
                   "临时文件夹空间不足"},
        // The parenthesis: what a library's message says, in Chinese.
        ReasonCase{"png_cut_short",
                   {.reason = kReasonDamaged,
                    .format = kFormatPng,
                    .detail = "the file ends before its picture does"},
                   "文件已损坏（数据不完整）"},
        ReasonCase{"jpeg_structure",
                   {.reason = kReasonDamaged,
                    .format = kFormatJpeg,
                    .detail = "Invalid JPEG file structure: missing SOS marker"},
                   "文件已损坏（文件结构无效）"},
        ReasonCase{"zlib_data",
                   {.reason = kReasonDamaged,
                    .format = kFormatPng,
                    .detail = "IDAT: incorrect header check"},
                   "文件已损坏（压缩数据有误）"},
        // A message the window cannot say is left out, not shown in English.
        ReasonCase{"unknown_message",
                   {.reason = kReasonDamaged,
                    .format = kFormatJpeg,
                    .detail = "Bogus Huffman table definition"},
                   "文件已损坏"},
        // An error number says more than its English text would.
        ReasonCase{"read_only_output_folder",
                   {.reason = kReasonPermissionDenied,
                    .systemError = EACCES,
                    .detail = "Permission denied"},
                   "无法写入输出文件夹（权限不足）"},
        ReasonCase{"read_only_file_system",
                   {.reason = kReasonPermissionDenied,
                    .systemError = EROFS,
                    .detail = "Read-only file system"},
                   "无法写入输出文件夹（文件系统为只读）"},
        ReasonCase{
            "folder_named_png",
            {.reason = kReasonSourceUnreadable, .systemError = EISDIR, .detail = "Is a directory"},
            "无法读取源文件（这是一个文件夹）"},
        // Nothing added where the reason says it all, even when the
        // system's English would match a message of a library.
        ReasonCase{
            "disk_full",
            {.reason = kReasonDiskFull, .systemError = ENOSPC, .detail = "No space left on device"},
            "磁盘空间不足"},
        ReasonCase{"output_folder_missing",
                   {.reason = kReasonDestinationFolderMissing,
                    .systemError = ENOENT,
                    .detail = "No such file or directory"},
                   "输出文件夹不存在"},
        ReasonCase{"broken_pipe",
                   {.reason = kReasonWriteFailed, .systemError = EPIPE, .detail = "Broken pipe"},
                   "写入输出文件失败"},
        // Codes from a newer engine than the table.
        ReasonCase{"unknown_reason", {.reason = 99, .detail = "CRC error"}, "转换失败（CRC 错误）"},
        ReasonCase{"unknown_variant_of_png",
                   {.reason = kReasonUnsupportedVariant, .format = kFormatPng, .variant = 99},
                   "不支持此类 PNG 文件"},
        ReasonCase{"unknown_variant", {.reason = kReasonUnsupportedVariant}, "不支持此类图片"},
        ReasonCase{
            "unknown_setting", {.reason = kReasonInvalidSettings, .setting = 99}, "转换设置无效"}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return info.param.name; });

// ---- Warnings ----

TEST(WarningTextsTest, EveryKindHasItsOwnText) {
    std::set<std::string> texts;
    // Assumes warning kinds are contiguous from kWarningDataEndedEarly to kWarningMetadataLeftOut;
    // each gets a TIFF outcome with one warning.
    for (int32_t kind = kWarningDataEndedEarly; kind <= kWarningMetadataLeftOut; ++kind) {
        const std::vector<std::string> said =
            WarningTexts(Warned(kFormatTiff, {{kind, "what the library said"}}));
        ASSERT_EQ(said.size(), 1u) << kind;
        // The library's English must never reach the user, only the table's own text for the kind.
        EXPECT_THAT(said[0], Not(HasSubstr("library"))) << kind;
        texts.insert(said[0]);
    }
    // Distinct texts for every kind: the set must hold one entry per kind in the range.
    EXPECT_EQ(texts.size(),
              static_cast<size_t>(kWarningMetadataLeftOut - kWarningDataEndedEarly + 1));
}

TEST(WarningTextsTest, ACutJpegIsOneThingToTheUser) {
    // What libjpeg raises for a JPEG cut to its first 5,000 bytes.
    const ConvertOutcome cut =
        Warned(kFormatJpeg,
               {{kWarningDataEndedEarly, "Premature end of JPEG file"},
                {kWarningDataEndedEarly, "Corrupt JPEG data: premature end of data segment"}});
    // Two warnings of the same kind yield a single line, and the format picks its wording: JPEG
    // says the missing part shows grey.
    EXPECT_THAT(WarningTexts(cut), ElementsAre("文件不完整，缺失的部分显示为灰色"));
    // Another reader fills in what is missing its own way.
    EXPECT_THAT(WarningTexts(Warned(kFormatTiff, {{kWarningDataEndedEarly, "Read error"}})),
                ElementsAre("文件不完整，缺失的部分已填充"));
}

TEST(WarningTextsTest, KindsComeInTheOrderRaisedAndOnlyThoseKept) {
    std::vector<std::pair<int32_t, const char*>> raised = {
        {kWarningProfileIgnored, "iCCP: known incorrect sRGB profile"},
        {kWarningTagIgnored, "tIME: invalid"},
        {42, "a kind of a newer engine"},
    };
    // Fills the stored list to its cap with repeats of one kind, which must come out as a single
    // line.
    for (size_t i = raised.size(); i < kConvertMaxWarnings; ++i) {
        raised.push_back({kWarningCorruptData, "bad data"});
    }
    // More than the engine keeps: the count goes on, the list does not.
    raised.push_back({kWarningDataEndedEarly, "Premature end of JPEG file"});
    // Expected order follows the first appearance of each kind; the unknown kind 42 gets the
    // generic line, and the warning raised past the cap is dropped though it was counted.
    EXPECT_THAT(WarningTexts(Warned(kFormatPng, raised)),
                ElementsAre("其中的颜色配置文件无法使用，已忽略", "文件中有无效的附加信息，已忽略",
                            "读取时出现异常", "文件中有损坏的数据，已跳过或修复"));
    // No warnings gives no lines at all.
    EXPECT_TRUE(WarningTexts(Warned(kFormatPng, {})).empty());
}

}  // namespace
}  // namespace tolvane::app
