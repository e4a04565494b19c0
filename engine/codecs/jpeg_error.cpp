#include "engine/codecs/jpeg_error.h"

#include <jerror.h>

namespace tolvane {
namespace {

JpegErrorManager& ManagerOf(j_common_ptr object) {
    return *reinterpret_cast<JpegErrorManager*>(object->err);
}

// libjpeg's fatal errors end here. The message is formatted, as the library
// expects, and kept for the reason; the jump returns to the operation that
// armed it.
extern "C" [[noreturn]] void JpegErrorExit(j_common_ptr object) {
    JpegErrorManager& manager = ManagerOf(object);
    (*object->err->format_message)(object, manager.message);
    longjmp(manager.recovery, 1);
}

int32_t WarningKind(int code) {
    switch (code) {
        // The decoder's side of a file that ends early: the marker it
        // hits is the end the source put in for the missing data.
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
            return kWarningDataEndedEarly;
        case JWRN_BOGUS_ICC:
            return kWarningProfileIgnored;
        case JWRN_ADOBE_XFORM:
        case JWRN_JFIF_MAJOR:
            return kWarningTagIgnored;
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            return kWarningCorruptData;
        default:
            return kWarningOther;
    }
}

// Level -1 is a warning (damaged data the decoder gets past); higher levels
// are trace messages, which nobody asked for. Nothing is printed.
extern "C" void JpegEmitMessage(j_common_ptr object, int level) {
    if (level >= 0) {
        return;
    }
    JpegErrorManager& manager = ManagerOf(object);
    ++object->err->num_warnings;
    if (manager.warnings == nullptr) {
        return;
    }
    char text[JMSG_LENGTH_MAX];
    (*object->err->format_message)(object, text);
    manager.warnings->Warn(WarningKind(object->err->msg_code), text);
}

// Only the standard emit_message and error_exit print; both are replaced,
// and this keeps anything else from reaching the terminal.
extern "C" void JpegOutputMessage(j_common_ptr) {}

}  // namespace

void InstallJpegErrorManager(jpeg_common_struct& object, JpegErrorManager& manager,
                             Outcome* warnings) {
    object.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = JpegErrorExit;
    manager.base.emit_message = JpegEmitMessage;
    manager.base.output_message = JpegOutputMessage;
    manager.warnings = warnings;
}

Failure JpegFailure(const JpegErrorManager& manager) {
    const std::string_view message = manager.message;
    switch (manager.base.msg_code) {
        case JERR_OUT_OF_MEMORY:
            return Failure{kReasonOutOfMemory, message};
        case JERR_NO_BACKING_STORE:
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            return Failure{kReasonTooLarge, message};
        case JERR_BAD_PRECISION:
            return Unsupported(kVariantJpegPrecision, message);
        case JERR_CONVERSION_NOTIMPL:
        case JERR_BAD_J_COLORSPACE:
            return Unsupported(kVariantJpegComponents, message);
        case JERR_FILE_READ:
            return Failure{kReasonSourceUnreadable, message};
        default:
            return Damaged(message);
    }
}

}  // namespace tolvane
