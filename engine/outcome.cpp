/*
 * Turns errno values into failure reasons for reading, scratch memory and writing. Records a
 * step's outcome in fixed-size buffers: the first failure wins, and repeated warnings are merged
 * into counts. Texts are copied cut at a UTF-8 boundary.
 */
#include "engine/outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/platform/file_system.h"

namespace tolvane {
namespace {

Failure SystemFailure(int32_t reason, int error) {
    return Failure{reason, platform::ErrorText(error), kVariantNone, error};
}

}  // namespace

// A size of 0 writes nothing, not even the zero. For "aé" (61 C3 A9) with size 3: length is 2,
// byte A9 is a continuation, so it backs off to 1 and writes "a".
void CopyText(std::string_view text, char* out, std::size_t size) {
    if (size == 0) {
        return;
    }
    std::size_t length = std::min(text.size(), size - 1);
    // Back off over continuation bytes so no character is cut in two.
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    if (length > 0) {
        std::memcpy(out, text.data(), length);
    }
    out[length] = '\0';
}

// ENOMEM means out of memory; any other errno blames the source.
Failure ReadingFailure(int error) {
    if (error == ENOMEM) {
        return SystemFailure(kReasonOutOfMemory, error);
    }
    return SystemFailure(kReasonSourceUnreadable, error);
}

Failure ScratchFailure(int error) {
    if (error == ENOMEM) {
        return SystemFailure(kReasonOutOfMemory, error);
    }
    return SystemFailure(kReasonTempSpaceFull, error);
}

Failure WritingFailure(int error) {
    // Errors are grouped by what the user can do about them; anything unlisted is a plain write
    // failure.
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return SystemFailure(kReasonDestinationFolderMissing, error);
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
            return SystemFailure(kReasonPermissionDenied, error);
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return SystemFailure(kReasonDiskFull, error);
        case ENOMEM:
            return SystemFailure(kReasonOutOfMemory, error);
        default:
            return SystemFailure(kReasonWriteFailed, error);
    }
}

void Outcome::Fail(const Failure& failure) {
    // A failure whose reason is kReasonNone is ignored, so it cannot clear or set a failure.
    if (Failed() || failure.reason == kReasonNone) {
        return;
    }
    m_data.reason = failure.reason;
    m_data.variant = failure.variant;
    m_data.setting = failure.setting;
    m_data.systemError = failure.systemError;
    CopyText(failure.detail, m_data.detail, sizeof m_data.detail);
}

void Outcome::Warn(int32_t kind, std::string_view text) {
    ConvertWarning warning{};
    warning.kind = kind;
    warning.count = 1;
    CopyText(text, warning.text, sizeof warning.text);
    AddWarning(warning);
}

void Outcome::AddWarning(const ConvertWarning& warning) {
    // warningCount can exceed the array: only the first kConvertMaxWarnings stored are searched
    // for a match.
    const int32_t kept = std::min<int32_t>(m_data.warningCount, kConvertMaxWarnings);
    for (int32_t i = 0; i < kept; ++i) {
        ConvertWarning& known = m_data.warnings[i];
        if (known.kind == warning.kind && std::strcmp(known.text, warning.text) == 0) {
            known.count += warning.count;
            return;
        }
    }
    if (kept < kConvertMaxWarnings) {
        m_data.warnings[kept] = warning;
    }
    // Counted even when the array is full, so the total still includes distinct warnings that were
    // dropped.
    ++m_data.warningCount;
}

void Outcome::AddWarnings(const Outcome& other) {
    const int32_t kept = std::min<int32_t>(other.m_data.warningCount, kConvertMaxWarnings);
    for (int32_t i = 0; i < kept; ++i) {
        // Each goes through AddWarning, so one matching a warning already here adds its count to
        // that warning.
        AddWarning(other.m_data.warnings[i]);
    }
    // Those the other step could not keep still count.
    m_data.warningCount += other.m_data.warningCount - kept;
}

void Outcome::AddFailure(const Outcome& other) {
    if (Failed() || !other.Failed()) {
        return;
    }
    const ConvertOutcome& theirs = other.m_data;
    m_data.reason = theirs.reason;
    m_data.variant = theirs.variant;
    m_data.setting = theirs.setting;
    m_data.systemError = theirs.systemError;
    // The detail is already zero-terminated in the other outcome, so the whole buffer is copied as
    // it is.
    std::memcpy(m_data.detail, theirs.detail, sizeof m_data.detail);
    if (m_data.format == kFormatNone) {
        m_data.format = theirs.format;
    }
}

}  // namespace tolvane
