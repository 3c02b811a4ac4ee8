#pragma once
// Display helpers of the viewer windows: values read from records with a fixed default, cuts that
// count code points, and tooltips that show outside text as typed (Qt takes any tooltip that looks
// like markup for rich text, so an LLM's "<b>" would otherwise be rendered, and "<img>" fetched).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include "quorix/support/json.h"

namespace quorix::ui::detail {

inline QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// record[key] as text: a text as it is, a missing key or null as `fallback`, any other value in
// its single-line JSON form. A record that is not a map has no keys.
std::string text_of(const Json& record, const char* key, const std::string& fallback = "");

// record[key] as a whole number; `fallback` when missing, null or not a number.
std::int64_t number_of(const Json& record, const char* key, std::int64_t fallback = 0);

// The first `count` code points of `text`, followed by "…" when it is longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t count);

// A tooltip that Qt shows as the plain text given, line breaks kept: the text itself, or, when Qt
// would take it for markup, the text escaped inside a paragraph that keeps its line breaks.
QString plain_tooltip(const QString& text);

}  // namespace quorix::ui::detail

#include <exception>

#include "quorix/support/errors.h"
#include "quorix/support/logging.h"

namespace quorix::ui::detail {

// Runs a slot's body; an exception is logged under `logger` (the viewer's module logger) and goes
// no further (none may leave a Qt slot).
template <class Body>
void guarded(const char* logger, const char* where, Body&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& error) {
        support::logger(logger)->error("{} failed: {}", where, support::describe_exception(error));
    } catch (...) {
        support::logger(logger)->error("{} failed with an unknown exception", where);
    }
}

}  // namespace quorix::ui::detail
