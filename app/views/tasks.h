#pragma once

// How views start the model's asynchronous work.

#include <QObject>

#include <QCoro/QCoroTask>

namespace orvolan {

// Starts work that is not tied to any page: it runs to its end on the event
// loop even when the window closes. (A QCoro task that nobody awaits keeps
// running after its Task value is gone.)
inline void detach(QCoro::Task<> task) { (void)task; }

}  // namespace orvolan
