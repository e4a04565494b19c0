#pragma once

#include <cstdint>
#include <string_view>

#include "engine/convert.h"

namespace tolvane {

// Why one step of a conversion failed: a reason of convert.h's list, with
// what makes it particular. `detail` is borrowed: it must outlive the call
// it is passed to.
struct Failure {
    int32_t reason = kReasonNone;
    std::string_view detail = {};
    int32_t variant = kVariantNone;
    int32_t systemError = 0;
    int32_t setting = kSettingNone;
};

inline Failure Damaged(std::string_view detail = {}) {
    return Failure{kReasonDamaged, detail};
}

inline Failure Unsupported(int32_t variant, std::string_view detail = {}) {
    return Failure{kReasonUnsupportedVariant, detail, variant};
}

// The failure an errno stands for while reading a source or making scratch
// memory: memory, a full temporary folder, or the source itself.
Failure ReadingFailure(int error);
// The failure an errno stands for while scratch memory was being made.
Failure ScratchFailure(int error);
// The failure an errno stands for while the JPEG was being written.
Failure WritingFailure(int error);

// What one conversion, or one step of it (a reader, the writer), found out:
// the first failure and every warning. Fixed-size and allocation-free, so it
// can be filled from a library's error callback; texts are cut to fit,
// never in the middle of a UTF-8 character.
class Outcome {
  public:
    // The first failure stands: later ones are the consequences of it.
    void Fail(const Failure& failure);
    // Records a warning; the same kind and text raised again counts up.
    void Warn(int32_t kind, std::string_view text);
    // The format the outcome is about, once a reader recognised the file.
    void SetFormat(int32_t format) { m_data.format = format; }

    bool Failed() const { return m_data.reason != kReasonNone; }
    int32_t Reason() const { return m_data.reason; }
    int32_t Format() const { return m_data.format; }
    int32_t WarningCount() const { return m_data.warningCount; }

    // Takes over another step's warnings, after this one's.
    void AddWarnings(const Outcome& other);
    // The other step's failure and format, when this has none yet.
    void AddFailure(const Outcome& other);

    void Clear() { m_data = ConvertOutcome{}; }
    const ConvertOutcome& Data() const { return m_data; }

  private:
    void AddWarning(const ConvertWarning& warning);

    ConvertOutcome m_data{};
};

// Copies `text` into `out` (`size` bytes with the ending zero), cut at a
// character boundary when it does not fit.
void CopyText(std::string_view text, char* out, std::size_t size);

}  // namespace tolvane
