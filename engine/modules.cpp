/*
 * Runs the HEIF reader through its loadable module. Open looks at the file's head first, so a file
 * that is not ISO media never loads the module. Otherwise it makes a reader from the module's
 * table and forwards open, decode and close to it. Open calls Close first, so a reused object
 * drops its previous reader. Close keeps the reader's outcome before destroying it, so GetOutcome
 * still reports it.
 */
#include "engine/modules.h"

#include <cstring>

#include "engine/file_helpers.h"

namespace tolvane {
namespace {

// ISO media files (HEIF, AVIF, and MP4 videos too) start with an ftyp box.
bool StartsWithFtypBox(const char* path) {
    // An ISO media file begins with a box: a 4-byte size, then the 4-byte type, so "ftyp" sits at
    // bytes 4 to 7.
    uint8_t head[8] = {};
    return ReadFileHead(path, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

}  // namespace

Failure ModuleMissing() {
    return Failure{kReasonInternal, "a part of the program is missing or damaged (reinstall it)"};
}

LoadedHeifReader::~LoadedHeifReader() {
    Close();
}

int32_t LoadedHeifReader::Open(const char* path, ImageBuffer* image, ProgressCallback callback) {
    Close();
    m_outcome = Outcome{};
    // A null argument or a file that is not ISO media gives 0 with an empty outcome: no failure is
    // recorded and the module is not loaded.
    if (path == nullptr || image == nullptr || !StartsWithFtypBox(path)) {
        return 0;
    }
    m_module = Heif();
    if (m_module == nullptr) {
        m_outcome.SetFormat(kFormatHeif);
        m_outcome.Fail(ModuleMissing());
        return 0;
    }
    m_reader = m_module->make();
    if (m_reader == nullptr) {
        m_outcome.Fail(Failure{kReasonOutOfMemory});
        return 0;
    }
    return m_module->open(*m_reader, path, image, callback);
}

int32_t LoadedHeifReader::Decode() {
    return m_reader != nullptr ? m_module->decode(*m_reader) : 0;
}

int32_t LoadedHeifReader::Close() {
    if (m_reader != nullptr) {
        m_module->close(*m_reader);
        // What the reader said outlives it.
        m_outcome = m_module->outcome(*m_reader);
        m_module->destroy(m_reader);
        m_reader = nullptr;
    }
    return 1;
}

const Outcome& LoadedHeifReader::GetOutcome() const {
    // While a reader is open, its own outcome is the live one; after Close, the copy taken there
    // is.
    return m_reader != nullptr ? m_module->outcome(*m_reader) : m_outcome;
}

}  // namespace tolvane
