#pragma once

#include <string>
#include <vector>

#include "engine/convert.h"

// The window's words for how a conversion went. The engine's reasons are
// codes, its details the libraries' English: the window says them in
// Chinese, from the one table in reason_texts.cpp.
namespace tolvane::app {

// Why a file was not converted, e.g. "文件已损坏（CRC 错误）". The
// parenthesis adds what the engine's detail or the system's error number
// tells, where the window knows how to say it; English never shows.
std::string ReasonText(const ConvertOutcome& outcome);

// What the warnings of a converted file mean, one text for each kind of
// warning, in the order they were first raised.
std::vector<std::string> WarningTexts(const ConvertOutcome& outcome);

}  // namespace tolvane::app
