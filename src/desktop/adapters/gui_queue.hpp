// Queuing work from any thread to the thread of the Qt application object.
#pragma once

#include <functional>

class QCoreApplication;

namespace holvane_desktop::adapters::gui_queue {

// Queues `work` behind the events already posted to `app`; returns at once. The hand-off also
// passes through a mutex of ours, held while posting and taken again before `work` runs, so
// ThreadSanitizer sees what the caller built happen before the GUI thread uses and frees it (Qt's
// own queue lock is invisible to it).
void queue(QCoreApplication* app, std::function<void()> work);

}  // namespace holvane_desktop::adapters::gui_queue
