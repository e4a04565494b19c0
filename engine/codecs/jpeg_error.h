#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "engine/outcome.h"

namespace tolvane {

// The error manager of one libjpeg object, reader's or writer's: the
// library's standard manager with its fatal errors turned into a jump back
// to `recovery`, and its warnings collected into `warnings` rather than
// printed, so that each conversion gets its own.
struct JpegErrorManager {
    jpeg_error_mgr base;
    jmp_buf recovery;
    // The fatal error's message, formatted before the jump.
    char message[JMSG_LENGTH_MAX];
    // Where warnings go; null drops them.
    Outcome* warnings;
};

// Points `object` at `manager`, with warnings going to `warnings`.
void InstallJpegErrorManager(jpeg_common_struct& object, JpegErrorManager& manager,
                             Outcome* warnings);

// What the fatal error that jumped back to `manager` means for the user.
// The detail borrows the manager's message.
Failure JpegFailure(const JpegErrorManager& manager);

}  // namespace tolvane
