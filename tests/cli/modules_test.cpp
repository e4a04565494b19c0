// The large libraries (libheif and its codecs, libswscale, exiv2) come with
// the program's modules, which it loads only for a conversion that needs
// one: a plain conversion starts without them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/reference_resize.h"
#include "support/test_support.h"
#include "tool_run.h"

namespace tolvane::test {
namespace {

class ModulesTest : public ConvertTool {
  protected:
    // Everything the dynamic loader said it loaded while the program ran
    // with `args`.
    std::string LoadedWhileRunning(const std::vector<std::string>& args) {
        const std::string log = m_dir.File("loader");
        std::vector<std::string> all = {log};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome run =
            RunShell("log=$1; shift; LD_DEBUG=files LD_DEBUG_OUTPUT=\"$log\" \"$0\" \"$@\"", all);
        EXPECT_EQ(0, run.status) << run.err;
        std::string said;
        // The loader adds the process's number to the name.
        for (const std::string& name : ListFolder(m_dir.Path())) {
            if (name.rfind("loader.", 0) == 0) {
                said += ReadText(m_dir.File(name));
                std::remove(m_dir.File(name).c_str());
            }
        }
        return said;
    }
};

TEST_F(ModulesTest, LargeLibrariesLoadOnlyForTheConversionsThatNeedThem) {
    const std::string jpeg = m_dir.File("photo.jpg");
    WriteJpeg(jpeg, MakeTexture(64, 48, 3), 90);
    const std::string heic = m_dir.File("phone.heic");
    WriteHeif(heic, {.width = 26, .height = 9});
    const std::string out = m_dir.File("out.jpg");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> loaded;
        std::vector<std::string> notLoaded;
    };
    const std::vector<Case> cases = {
        {"a plain conversion", {"--to", out, jpeg}, {}, {"libheif", "libswscale", "libexiv2"}},
        {"a long edge",
         {"--long-edge", "32", "--to", out, jpeg},
         {"libtolvane_resize", "libswscale"},
         {"libheif", "libexiv2"}},
        {"metadata kept",
         {"--keep-metadata", "--to", out, jpeg},
         {"libtolvane_metadata", "libexiv2"},
         {"libheif", "libswscale"}},
        {"a HEIC photo",
         {"--to", out, heic},
         {"libtolvane_heif", "libheif"},
         {"libswscale", "libexiv2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = LoadedWhileRunning(c.args);
        ASSERT_NE(std::string::npos, said.find("libjpeg")) << "the loader's log is empty";
        for (const std::string& library : c.loaded) {
            EXPECT_NE(std::string::npos, said.find(library)) << library << " is not loaded";
        }
        for (const std::string& library : c.notLoaded) {
            EXPECT_EQ(std::string::npos, said.find(library)) << library << " is loaded";
        }
    }
}

}  // namespace
}  // namespace tolvane::test
