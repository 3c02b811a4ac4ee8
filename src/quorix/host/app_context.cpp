/*
 * Builds the host context, which owns its event bus as a Qt child.
 */
#include "quorix/host/app_context.h"

namespace quorix::host {

AppContext::AppContext(QObject* parent) : QObject(parent), _event_bus(new EventBus(this)) {}

}  // namespace quorix::host
