#pragma once
// DelegateSkill: the host's delegation skill as each worker agent holds it (its `delegate`). The
// agent builds one with itself and cleans it up at shutdown; it keeps a guarded pointer to the
// agent, so it never reaches an agent that is gone, and its cleanup cannot fail.

#include <string>

#include <QPointer>

class QObject;

namespace quorix::host {

class DelegateSkill {
public:
    explicit DelegateSkill(QObject* agent);

    QObject* agent() const { return _agent.data(); }
    bool is_cleaned_up() const { return _cleaned_up; }

    // Releases what the skill holds; may be called any number of times.
    void cleanup() noexcept;

private:
    QPointer<QObject> _agent;
    bool _cleaned_up = false;
};

}  // namespace quorix::host
