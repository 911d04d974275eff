#pragma once
// TMemoryBudget: one bound for the bytes the server holds for its
// connections, request bodies being read and answers not yet sent, across all
// connections. A connection takes its bytes before it holds them and gives
// them back when it lets them go (TMemoryGrant does so when it ends), so the
// count is what is held now. Thread-safe; the budget must outlive its grants.

#include <atomic>
#include <cstddef>

namespace kavreno {

class TMemoryBudget {
 public:
  explicit TMemoryBudget(size_t limit) : FLimit(limit) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // Takes bytes when, with them, at least keepFree of the limit stays free;
  // false (nothing taken) otherwise. keepFree lets a kind of holder leave room
  // for another: bodies leave room for answers.
  bool TryTake(size_t bytes, size_t keepFree = 0);
  // Takes bytes whatever is free: for what is held already and cannot be
  // refused (the answer to a write that was made). May pass the limit.
  void Take(size_t bytes);
  void Give(size_t bytes);
  size_t Used() const { return FUsed.load(std::memory_order_relaxed); }
  size_t Limit() const { return FLimit.load(std::memory_order_relaxed); }
  // For a server started again with another limit; what is held stays counted.
  void SetLimit(size_t limit) { FLimit.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> FLimit;
  std::atomic<size_t> FUsed{0};
};

// Bytes taken from a budget, given back when the grant ends or is reset.
// Move-only; not thread-safe (one holder at a time).
class TMemoryGrant {
 public:
  TMemoryGrant() = default;
  TMemoryGrant(TMemoryBudget& budget, size_t bytes) : FBudget(&budget), FBytes(bytes) {}
  ~TMemoryGrant() { Reset(); }
  TMemoryGrant(TMemoryGrant&& other) noexcept : FBudget(other.FBudget), FBytes(other.FBytes) {
    other.FBudget = nullptr;
    other.FBytes = 0;
  }
  TMemoryGrant& operator=(TMemoryGrant&& other) noexcept {
    if (this != &other) {
      Reset();
      FBudget = other.FBudget;
      FBytes = other.FBytes;
      other.FBudget = nullptr;
      other.FBytes = 0;
    }
    return *this;
  }
  TMemoryGrant(const TMemoryGrant&) = delete;
  TMemoryGrant& operator=(const TMemoryGrant&) = delete;

  size_t Bytes() const { return FBytes; }
  void Reset() {
    if (FBudget && FBytes > 0) FBudget->Give(FBytes);
    FBudget = nullptr;
    FBytes = 0;
  }

 private:
  TMemoryBudget* FBudget = nullptr;
  size_t FBytes = 0;
};

}  // namespace kavreno
