/*
 * Keeps the agent in a guarded pointer; cleanup flags the skill and clears it.
 */
#include "quorix/host/delegate_skill.h"

#include <QObject>

namespace quorix::host {

DelegateSkill::DelegateSkill(QObject* agent) : _agent(agent) {}

void DelegateSkill::cleanup() noexcept
{
    _cleaned_up = true;
    _agent.clear();
}

}  // namespace quorix::host
