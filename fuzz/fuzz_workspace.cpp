/*
 * Gives each fuzzing process one private folder, made with mkdtemp under TMPDIR or /tmp. The
 * folder holds the input file and a scratch folder, and TMPDIR is then pointed at scratch. A
 * target writes each input with WriteInput, hands that path on, and calls ExpectNoScratchLeft to
 * check that nothing was left behind. Every failed check ends the process through Fail.
 */
#include "fuzz/fuzz_workspace.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

// libheif 1.15 decodes an AVIF's alpha plane with dav1d whatever decoder
// it is asked for, and its dav1d glue does not let go of the data it gave
// dav1d when dav1d refuses it; that is the library's, not the reader's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdav1d.so\n";
}

namespace tolvane::fuzz {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    // Aborting rather than returning makes the fuzzer report a crash and keep the input that
    // caused it.
    std::abort();
}

FuzzWorkspace& FuzzWorkspace::Get() {
    // Built on the first call only, so every input of a process shares one folder and TMPDIR is
    // set once.
    static FuzzWorkspace workspace;
    return workspace;
}

FuzzWorkspace::FuzzWorkspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tolvane-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        Fail("cannot make the workspace folder");
    }
    m_folder = name.data();
    m_scratch = m_folder + "/scratch";
    m_input = m_folder + "/input";
    if (mkdir(m_scratch.c_str(), 0700) != 0) {
        Fail("cannot make the scratch folder");
    }
    // Temporary files made later under TMPDIR land in scratch, where ExpectNoScratchLeft looks.
    setenv("TMPDIR", m_scratch.c_str(), 1);

    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
}

const std::string& FuzzWorkspace::WriteInput(const uint8_t* data, std::size_t size,
                                             std::size_t padTo) {
    std::FILE* file = std::fopen(m_input.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size)) {
        Fail("cannot write the input file");
    }
    // Seeking to padTo - 1 and writing one zero makes the file padTo bytes long; a 10-byte input
    // padded to 64 gets 54 zero bytes after it.
    if (padTo > size && (std::fseek(file, static_cast<long>(padTo - 1), SEEK_SET) != 0 ||
                         std::fputc(0, file) == EOF)) {
        Fail("cannot pad the input file");
    }
    if (std::fclose(file) != 0) {
        Fail("cannot close the input file");
    }
    return m_input;
}

void FuzzWorkspace::ExpectNoScratchLeft() const {
    DIR* folder = opendir(m_scratch.c_str());
    if (folder == nullptr) {
        Fail("scratch folder is gone");
    }
    bool empty = true;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
        }
    }
    closedir(folder);
    if (!empty) {
        Fail("a scratch file was left behind");
    }
}

void CheckProgress(int32_t direction, int32_t percent, int32_t row, int32_t reserved) {
    if ((direction != 0 && direction != 1) || percent < 0 || percent > 100 || row < 0 ||
        reserved != 0) {
        Fail("progress callback got values out of range");
    }
}

}  // namespace tolvane::fuzz
