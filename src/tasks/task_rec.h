#pragma once
// MultiGroupTaskRec: one task posted to a grouped task engine.
//
// The poster fills the record, the engine queues it in its group, and a group
// worker runs it once (CallBack) and then clears it (Close). Only the call
// stack is read by other tasks (the status reports), so it alone is guarded.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"

namespace ephgate::tasks {

class MultiGroupTaskRec;
using MultiGroupTaskRecPtr = std::shared_ptr<MultiGroupTaskRec>;

class MultiGroupTaskRec : public Object {
 public:
  // What running the task calls.
  using CallBackFunc = std::function<void(MultiGroupTaskRec& rec)>;
  // The user functions the convenience posts carry.
  using FuncNoArgs = std::function<void()>;
  using FuncArgs = std::function<void(const AnyList& args)>;
  // A function of one of the two shapes, or any other value (the done
  // callback of a signal trigger, say); empty when the post carries none.
  using ParamFunc = std::variant<std::monostate, FuncNoArgs, FuncArgs, Any>;

  MultiGroupTaskRec() = default;

  Any groupID;
  // Set to the stop error when the task is taken out after the engine stopped;
  // the callback may read it.
  Error err;
  AnyList Args;
  ParamFunc paramFunc;
  CallBackFunc Cb;

  const Any& GetGroupID() const { return groupID; }
  const Error& GetError() const { return err; }

  // Where the task was posted (debug mode); safe to read from any task.
  std::string CallStack() const;
  void SetCallStack(std::string s);
  bool HasCallStack() const;

  // Runs the task: Cb with this record, under the panic capture while it is
  // on (a failing task leaves a dump and returns normally), then Close.
  void CallBack();
  // Clears CallStack, groupID, Args, Cb and err; paramFunc stays.
  void Close();

  std::string String() const override;

 private:
  mutable std::mutex stack_mu_;
  std::string call_stack_;
};

std::shared_ptr<MultiGroupTaskRec> NewMultiGroupTaskRec();

// Cb of PostTaskFunc: calls paramFunc as a function without arguments.
void onTaskFuncNoArgs(MultiGroupTaskRec& rec);
// Cb of PostTaskFuncArgs: calls paramFunc with the record's Args.
void onTaskFuncArgs(MultiGroupTaskRec& rec);

}  // namespace ephgate::tasks
