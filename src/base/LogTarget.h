#pragma once
// TLogTarget: where a subsystem writes its host log lines ("DB Create",
// "Start", ...). The host's activity log is the one the program uses; tests
// give their own. Whether an implementation is safe to share between threads
// is for it to say.

#include <string>

namespace kavreno {

class TLogTarget {
 public:
  virtual ~TLogTarget() = default;
  virtual void WriteLog(const std::string& message) = 0;
};

}  // namespace kavreno
