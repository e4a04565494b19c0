#include "reason_texts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tolvane::app {

namespace {

struct CodeText {
    int32_t code;
    std::string_view text;
};

// ---- The table ----

constexpr CodeText kReasonTexts[] = {
    {kReasonSourceMissing, "找不到源文件"},
    {kReasonSourceUnreadable, "无法读取源文件"},
    {kReasonUnknownFormat, "无法识别的图片格式"},
    {kReasonUnsupportedVariant, "不支持此类图片"},
    {kReasonDamaged, "文件已损坏"},
    {kReasonTooLarge, "图片尺寸过大"},
    {kReasonOutOfMemory, "内存不足"},
    {kReasonTempSpaceFull, "临时文件夹空间不足"},
    {kReasonDestinationFolderMissing, "输出文件夹不存在"},
    {kReasonPermissionDenied, "无法写入输出文件夹"},
    {kReasonDiskFull, "磁盘空间不足"},
    {kReasonWriteFailed, "写入输出文件失败"},
    {kReasonLargerThanAllowed, "转换后的文件超出允许的大小"},
    {kReasonInvalidSettings, "转换设置无效"},
    {kReasonInternal, "程序内部出错"},
    {kReasonDoesNotFit, "即使质量为 1 也超出允许的文件大小"},
};

// A reason the table does not know yet, from a newer engine.
constexpr std::string_view kUnknownReason = "转换失败";

// In place of the reason's own text, which says less.
constexpr CodeText kVariantTexts[] = {
    {kVariantJpegCmyk, "不支持 CMYK JPEG"},
    {kVariantJpegYcck, "不支持 YCCK JPEG"},
    {kVariantJpegPrecision, "不支持 12 位或 16 位精度的 JPEG"},
    {kVariantJpegComponents, "不支持此颜色通道数的 JPEG"},
    {kVariantBmpCompression, "不支持此压缩方式的 BMP"},
    {kVariantBmpDepth, "不支持此颜色深度的 BMP"},
    {kVariantTiffLayout, "不支持此数据布局的 TIFF"},
    {kVariantTiffCompression, "不支持此压缩方式的 TIFF"},
    {kVariantPcxLayout, "不支持此位平面结构的 PCX"},
    {kVariantPcxVersion, "不支持此版本的 PCX"},
    {kVariantBmpEmbeddedJpeg, "不支持内含 JPEG 数据的 BMP"},
    {kVariantBmpEmbeddedPng, "不支持内含 PNG 数据的 BMP"},
    {kVariantHeifCodec, "不支持此编码方式的 HEIF"},
    {kVariantHeifSequence, "不支持只含图像序列的 HEIF"},
    {kVariantHeifFeature, "不支持需要特殊功能的 HEIF"},
};

// For a variant the table does not know: "不支持此类 PNG 文件".
constexpr CodeText kFormatNames[] = {
    {kFormatJpeg, "JPEG"}, {kFormatBmp, "BMP"},   {kFormatTiff, "TIFF"},
    {kFormatPng, "PNG"},   {kFormatPcx, "PCX"},   {kFormatPhotoCd, "Photo CD"},
    {kFormatHeif, "HEIF"}, {kFormatWebp, "WebP"},
};

constexpr CodeText kSettingTexts[] = {
    {kSettingSource, "未指定源文件"},
    {kSettingDestination, "未指定输出文件"},
    {kSettingQuality, "图片质量须为 1 到 100"},
    {kSettingSmoothing, "平滑度须为 0 到 100"},
};

// The system's error numbers that say more than the reason does. Those the
// reason says already (ENOENT for a missing folder, ENOSPC for a full disk)
// add nothing.
constexpr CodeText kSystemErrorTexts[] = {
    {EACCES, "权限不足"},        {EPERM, "权限不足"},        {EROFS, "文件系统为只读"},
    {EISDIR, "这是一个文件夹"},  {EIO, "读写出错"},          {ENAMETOOLONG, "文件名过长"},
    {ETXTBSY, "文件正在使用中"}, {EDQUOT, "超出磁盘配额"},   {EFBIG, "超出文件大小上限"},
    {EMFILE, "打开的文件过多"},  {ENFILE, "打开的文件过多"},
};

// Words of the libraries' (and the readers' own) English messages that are
// plain enough to say in Chinese. Any other message is left out: half a
// sentence of English helps nobody who reads the window in Chinese.
struct DetailText {
    std::string_view words;
    std::string_view text;
};

constexpr DetailText kDetailTexts[] = {
    {"CRC error", "CRC 错误"},  // libpng: a chunk's checksum does not match
    {"ends before", "数据不完整"},
    {"ends inside", "数据不完整"},
    {"cut short", "数据不完整"},
    {"Premature end", "数据不完整"},          // libjpeg
    {"Not enough image data", "数据不完整"},  // libpng
    {"Invalid JPEG file structure", "文件结构无效"},
    // zlib's, through libpng
    {"incorrect header check", "压缩数据有误"},
    {"invalid distance", "压缩数据有误"},
    {"invalid block type", "压缩数据有误"},
    {"invalid stored block", "压缩数据有误"},
};

struct WarningText {
    int32_t kind;
    int32_t format;  // kFormatNone: any
    std::string_view text;
};

// Read after "已转换，但"; the first entry that fits the file's format counts.
constexpr WarningText kWarningTexts[] = {
    // libjpeg fills the rows it never got with grey.
    {kWarningDataEndedEarly, kFormatJpeg, "文件不完整，缺失的部分显示为灰色"},
    {kWarningDataEndedEarly, kFormatNone, "文件不完整，缺失的部分已填充"},
    {kWarningCorruptData, kFormatNone, "文件中有损坏的数据，已跳过或修复"},
    {kWarningProfileIgnored, kFormatNone, "其中的颜色配置文件无法使用，已忽略"},
    {kWarningTagIgnored, kFormatNone, "文件中有无效的附加信息，已忽略"},
    {kWarningOther, kFormatNone, "读取时出现异常"},
    {kWarningMetadataLeftOut, kFormatNone, "部分拍摄信息未能保留"},
};

// ---- Looking up ----

std::string_view TextOf(std::span<const CodeText> table, int32_t code) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [code](const CodeText& entry) { return entry.code == code; });
    return found != table.end() ? found->text : std::string_view();
}

std::string_view Words(const char (&text)[kConvertTextBytes]) {
    return std::string_view(text, strnlen(text, kConvertTextBytes));
}

std::string MainText(const ConvertOutcome& outcome) {
    if (outcome.reason == kReasonUnsupportedVariant) {
        const std::string_view variant = TextOf(kVariantTexts, outcome.variant);
        if (!variant.empty()) {
            return std::string(variant);
        }
        const std::string_view format = TextOf(kFormatNames, outcome.format);
        if (!format.empty()) {
            return "不支持此类 " + std::string(format) + " 文件";
        }
    }
    if (outcome.reason == kReasonInvalidSettings) {
        const std::string_view setting = TextOf(kSettingTexts, outcome.setting);
        if (!setting.empty()) {
            return std::string(setting);
        }
    }
    const std::string_view reason = TextOf(kReasonTexts, outcome.reason);
    return std::string(reason.empty() ? kUnknownReason : reason);
}

// What the error number or the library's message adds; empty when nothing
// the window can say.
std::string_view Particulars(const ConvertOutcome& outcome) {
    if (outcome.systemError != 0) {
        // The detail is then only the system's English for the number.
        return TextOf(kSystemErrorTexts, outcome.systemError);
    }
    const std::string_view detail = Words(outcome.detail);
    for (const DetailText& entry : kDetailTexts) {
        if (detail.find(entry.words) != std::string_view::npos) {
            return entry.text;
        }
    }
    return {};
}

std::string_view WarningTextOf(int32_t kind, int32_t format) {
    for (const WarningText& entry : kWarningTexts) {
        if (entry.kind == kind && (entry.format == kFormatNone || entry.format == format)) {
            return entry.text;
        }
    }
    return WarningTextOf(kWarningOther, format);
}

}  // namespace

std::string ReasonText(const ConvertOutcome& outcome) {
    std::string text = MainText(outcome);
    const std::string_view particulars = Particulars(outcome);
    if (!particulars.empty()) {
        text += "（";
        text += particulars;
        text += "）";
    }
    return text;
}

std::vector<std::string> WarningTexts(const ConvertOutcome& outcome) {
    std::vector<std::string> texts;
    const int32_t kept = std::clamp<int32_t>(outcome.warningCount, 0, kConvertMaxWarnings);
    for (int32_t i = 0; i < kept; ++i) {
        // libjpeg says "Premature end of JPEG file" and "premature end of
        // data segment" of one cut file: to the user it is one thing.
        const std::string text(WarningTextOf(outcome.warnings[i].kind, outcome.format));
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(text);
        }
    }
    return texts;
}

}  // namespace tolvane::app
