#include "tasks/task_rec.h"

#include <utility>

#include "base/format.h"
#include "base/panic.h"
#include "utils/panic_capture.h"

namespace ephgate::tasks {

std::string MultiGroupTaskRec::CallStack() const {
  std::lock_guard<std::mutex> lk(stack_mu_);
  return call_stack_;
}

void MultiGroupTaskRec::SetCallStack(std::string s) {
  std::lock_guard<std::mutex> lk(stack_mu_);
  call_stack_.swap(s);
}

bool MultiGroupTaskRec::HasCallStack() const {
  std::lock_guard<std::mutex> lk(stack_mu_);
  return !call_stack_.empty();
}

void MultiGroupTaskRec::CallBack() {
  CallBackFunc cb = std::move(Cb);
  Cb = nullptr;
  if (cb) {
    utils::RunCaptured([&] { cb(*this); });
  }
  cb = nullptr;  // the callback's captures go before the record is cleared
  Close();
}

void MultiGroupTaskRec::Close() {
  SetCallStack(std::string());
  // Moved out first: the values' destructors run with the record consistent.
  Any id = std::move(groupID);
  groupID = Any();
  AnyList args = std::move(Args);
  Args.clear();
  CallBackFunc cb = std::move(Cb);
  Cb = nullptr;
  err = Error();
}

std::string MultiGroupTaskRec::String() const {
  return Sprintf("MultiGroupTaskRec{group:%v, args:%d}", groupID, int64_t(Args.size()));
}

std::shared_ptr<MultiGroupTaskRec> NewMultiGroupTaskRec() { return std::make_shared<MultiGroupTaskRec>(); }

void onTaskFuncNoArgs(MultiGroupTaskRec& rec) {
  if (std::holds_alternative<std::monostate>(rec.paramFunc)) return;
  auto* fn = std::get_if<MultiGroupTaskRec::FuncNoArgs>(&rec.paramFunc);
  if (!fn) Panic(Any("MultiGroupTaskRec: paramFunc is not a function without arguments"));
  if (*fn) (*fn)();
}

void onTaskFuncArgs(MultiGroupTaskRec& rec) {
  if (std::holds_alternative<std::monostate>(rec.paramFunc)) return;
  auto* fn = std::get_if<MultiGroupTaskRec::FuncArgs>(&rec.paramFunc);
  if (!fn) Panic(Any("MultiGroupTaskRec: paramFunc is not a function of a list of values"));
  if (*fn) (*fn)(rec.Args);
}

}  // namespace ephgate::tasks
