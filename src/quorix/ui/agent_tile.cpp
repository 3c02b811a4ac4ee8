#include "quorix/ui/agent_tile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "quorix/support/text.h"
#include "quorix/ui/slatescope.h"
#include "quorix/ui/view_text.h"

namespace quorix::ui::detail {

namespace {

// Agent names, tasks and errors come from outside: every label shows them as typed.
QLabel* plain_label(const QString& text, const char* style)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

AgentTile::AgentTile(std::string name, QWidget* parent) : QFrame(parent), agent_name(std::move(name))
{
    setFrameShape(QFrame::StyledPanel);
    setFixedHeight(64);
    setMinimumWidth(120);
    // The frame rule names the tile alone: as a plain "QFrame" rule it would also frame each of
    // the labels (they are frames too) and squeeze their texts out of the 64-pixel tile.
    setObjectName("agent_tile");
    setStyleSheet("QFrame#agent_tile { border: 1px solid #444; border-radius: 4px; padding: 2px; }");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(1);

    auto* top_row = new QHBoxLayout();
    top_row->setSpacing(4);
    _dot = plain_label("●", "color: #666; font-size: 10px;");
    _dot->setFixedWidth(14);
    // Bold through markup of our own; the name inside is escaped, so it shows as typed.
    _name_label = new QLabel("<b>" + qtext(agent_name).toHtmlEscaped() + "</b>");
    _name_label->setTextFormat(Qt::RichText);
    _name_label->setStyleSheet("font-size: 10px;");
    top_row->addWidget(_dot);
    top_row->addWidget(_name_label);
    top_row->addStretch();
    layout->addLayout(top_row);

    _task_label = plain_label("idle", "font-size: 9px; color: #888;");
    _task_label->setWordWrap(true);
    _task_label->setMaximumHeight(18);
    layout->addWidget(_task_label);

    _stats_label = plain_label("Q:0  ✓:0  ✗:0", "font-size: 9px; color: #aaa;");
    layout->addWidget(_stats_label);
}

void AgentTile::update_status(const Json& info)
{
    const std::string status = text_of(info, "status", "offline");
    const auto& colors = Slatescope::AGENT_STATUS_COLOR;
    const auto found = colors.find(status);
    const QString color = found != colors.end() ? QString(found->second) : QString("#666");

    _dot->setStyleSheet("color: " + color + "; font-size: 10px;");

    const std::string task = text_of(info, "current_task");
    if (!task.empty()) {
        _task_label->setText(qtext(support::cut_code_points(task, TASK_CUT)));
        _task_label->setStyleSheet("font-size: 9px; color: #ddd;");
    } else {
        _task_label->setText(qtext(status));
        _task_label->setStyleSheet("font-size: 9px; color: " + color + ";");
    }

    const auto queue = number_of(info, "queue_depth");
    const auto done = number_of(info, "tasks_completed");
    const auto failed = number_of(info, "tasks_failed");
    _stats_label->setText(QString("Q:%1  ✓:%2  ✗:%3").arg(queue).arg(done).arg(failed));

    const std::string model = text_of(info, "model", "?");
    const std::string provider = text_of(info, "provider", "?");
    const auto uptime = number_of(info, "uptime_seconds");
    const std::string last_error = text_of(info, "last_error");

    QString details = qtext(agent_name);
    details += "\nStatus: " + qtext(status);
    details += "\nModel: " + qtext(provider) + "/" + qtext(model);
    details += QString("\nQueue: %1 | Done: %2 | Failed: %3").arg(queue).arg(done).arg(failed);
    // Whole minutes rounded down, as Python's // and % do for a negative uptime too.
    const auto minutes = uptime >= 0 ? uptime / 60 : -((-uptime + 59) / 60);
    details += QString("\nUptime: %1m %2s").arg(minutes).arg(uptime - minutes * 60);
    if (!last_error.empty())
        details += "\nLast error: " + qtext(support::cut_code_points(last_error, LAST_ERROR_CUT));
    setToolTip(plain_tooltip(details));
}

}  // namespace quorix::ui::detail
