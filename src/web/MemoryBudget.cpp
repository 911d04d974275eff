#include "web/MemoryBudget.h"

namespace kavreno {

bool TMemoryBudget::TryTake(size_t bytes, size_t keepFree) {
  const size_t limit = Limit();
  if (bytes > limit || keepFree > limit - bytes) return false;
  const size_t most = limit - bytes - keepFree;  // what may be in use before taking
  size_t used = FUsed.load(std::memory_order_relaxed);
  do {
    if (used > most) return false;
  } while (!FUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void TMemoryBudget::Take(size_t bytes) {
  FUsed.fetch_add(bytes, std::memory_order_relaxed);
}

void TMemoryBudget::Give(size_t bytes) {
  FUsed.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace kavreno
