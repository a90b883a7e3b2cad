#include "app/views/tasks.h"

namespace orvolan {

void runPageTask(QObject* page, QCoro::Task<> task) {
  (void)page;
  // The model's runs finish by themselves, and they only touch the model,
  // never the page, so a run outliving its page does no harm.
  detach(std::move(task));
}

}  // namespace orvolan
