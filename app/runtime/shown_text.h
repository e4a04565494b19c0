#pragma once

#include <string_view>

#include <QString>

namespace tolvane::runtime {

// What the window shows for a text that may be a path. A file name is
// whatever bytes the file system holds: each "/"-separated part shows as
// UTF-8 when it is UTF-8, else decoded as GB18030, the encoding of names made
// on Chinese systems (GBK is a part of it). Only for showing: a shown text is
// never turned back into a path.
QString ShownText(std::string_view bytes);

// What the window shows for a message of its own that names files among its
// words: each stretch between spaces and line breaks shows as ShownText
// shows a path. No character of GBK or GB18030 holds a space or a line
// break, so a name is never cut inside a character.
QString ShownMessage(std::string_view bytes);

}  // namespace tolvane::runtime
