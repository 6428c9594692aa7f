/*
 * Scans the cases in order, then registers one Waiter with every source and the context and
 * rescans after each wake-up.
 */
#include "base/queue.h"

namespace base {

int Select(const Context& ctx, const std::vector<SelectCase>& cases) {
  auto tryAll = [&]() -> int {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].take()) return int(i);
    }
    // -2 means that nothing is ready and ctx still runs.
    return ctx.IsDone() ? -1 : -2;
  };
  int r = tryAll();
  if (r != -2) return r;
  Waiter w;
  for (const auto& c : cases) c.source->AddWaiter(&w);
  ctx.Done().AddWaiter(&w);
  while ((r = tryAll()) == -2) w.Wait();
  ctx.Done().RemoveWaiter(&w);
  for (const auto& c : cases) c.source->RemoveWaiter(&w);
  return r;
}

}  // namespace base
