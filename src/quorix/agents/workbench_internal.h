#pragma once
// Helpers shared by the sources of the workbench module only.

#include <memory>
#include <string>

#include <QString>
#include <spdlog/logger.h>

#include "quorix/support/json.h"

namespace quorix::agents::detail {

// The module's logger, "quorix.agents.workbench".
std::shared_ptr<spdlog::logger> workbench_log();

// The text form of a record value: a text as it is, anything else as single-line JSON.
std::string text_form(const Json& value);

inline QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace quorix::agents::detail
