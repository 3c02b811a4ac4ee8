#pragma once
// Lets quorix::Json travel through Qt signals, queued connections included. Every module whose
// signals carry records includes this one header, so the type is declared to Qt exactly once.

#include <QMetaType>

#include "quorix/support/json.h"

// The hub's message header declares it too; whichever header comes first declares it.
#ifndef QUORIX_JSON_METATYPE_DECLARED
#define QUORIX_JSON_METATYPE_DECLARED
Q_DECLARE_METATYPE(quorix::Json)
#endif
