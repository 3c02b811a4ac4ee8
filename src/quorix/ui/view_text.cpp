#include "quorix/ui/view_text.h"

#include <QTextDocument>

#include "quorix/support/json_text.h"
#include "quorix/support/text.h"

namespace quorix::ui::detail {

std::string text_of(const Json& record, const char* key, const std::string& fallback)
{
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return support::dump_line(*it);
}

std::int64_t number_of(const Json& record, const char* key, std::int64_t fallback)
{
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Out of range (or NaN) a conversion would be undefined.
        if (!(value > -9.2e18 && value < 9.2e18)) return fallback;
        return static_cast<std::int64_t>(value);
    }
    return fallback;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t count)
{
    if (support::code_points(text) <= count) return std::string(text);
    return support::cut_code_points(text, count) + "…";
}

QString plain_tooltip(const QString& text)
{
    // Qt decides by this same test whether a tooltip is markup; a text it takes as plain is kept.
    if (!Qt::mightBeRichText(text)) return text;
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

}  // namespace quorix::ui::detail
