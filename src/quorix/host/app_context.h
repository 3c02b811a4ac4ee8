#pragma once
// AppContext: the host application's context, handed to every agent and viewer and passed on to
// the retrieval service. Here it carries the event bus; hosts may derive from it to add more.

#include <QObject>

#include "quorix/host/event_bus.h"

namespace quorix::host {

class AppContext : public QObject {
    Q_OBJECT

public:
    explicit AppContext(QObject* parent = nullptr);

    // Lives on the context's thread, so its callbacks run there.
    EventBus& event_bus() { return *_event_bus; }

private:
    EventBus* _event_bus;  // child of this object
};

}  // namespace quorix::host
