#pragma once
// The command-line option parser: named options bound to values that parse
// their own text, written as -name value, -name=value, --name value or
// --name=value, read until the first argument that is not an option ("--"
// ends the options and is consumed; "-" alone and any text without a leading
// "-" end them and stay).
//
// Besides the usual reactions to a bad argument (return the error, exit,
// panic) the tolerant mode ContinueOnErrorQuiet skips every unusable argument
// silently and goes on, printing only the usage asked for with -h or -help;
// TryFlagParse reads the process's command line so, and an unexpected
// argument never stops the service.
//
// A FlagSet is used by one task at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace ephgate::utils {

// What Parse does on a bad argument.
using ErrorHandling = int64_t;
inline constexpr ErrorHandling ContinueOnError = 0;       // return the error
inline constexpr ErrorHandling ExitOnError = 1;           // exit: status 0 for help, 2 otherwise
inline constexpr ErrorHandling PanicOnError = 2;          // panic with the error
inline constexpr ErrorHandling ContinueOnErrorQuiet = 3;  // drop the argument silently, go on

// "flag: help requested": -h or -help without such options defined.
extern const Error& ErrHelp;
// Set errors of the numeric kinds.
extern const Error& errParse;  // "parse error"
extern const Error& errRange;  // "value out of range"

// The value behind an option: parses and prints its own text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(const std::string& s) = 0;
  virtual std::string String() const = 0;
};

// A value that is a switch: it needs no argument when IsBoolFlag is true.
class boolFlag : public Value {
 public:
  virtual bool IsBoolFlag() const = 0;
};

// Value kinds. Each is bound to a variable of its owner, which must outlive
// the set.
class stringValue : public Value {
 public:
  stringValue(std::string val, std::string* p) : p_(p) { *p_ = std::move(val); }
  Error Set(const std::string& s) override;
  std::string String() const override { return *p_; }
  const std::string& Get() const { return *p_; }

 private:
  std::string* p_;
};

class boolValue : public boolFlag {
 public:
  boolValue(bool val, bool* p) : p_(p) { *p_ = val; }
  // "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false",
  // "FALSE", "False"; anything else is errParse.
  Error Set(const std::string& s) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Integers take an optional sign and the base prefixes 0x, 0o, 0b or a
// leading 0 (octal); errParse or errRange on failure, the variable unchanged.
class intValue : public Value {
 public:
  intValue(int val, int* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override;

 private:
  int* p_;
};

class int64Value : public Value {
 public:
  int64Value(int64_t val, int64_t* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override;

 private:
  int64_t* p_;
};

class uintValue : public Value {
 public:
  uintValue(unsigned val, unsigned* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override;

 private:
  unsigned* p_;
};

class uint64Value : public Value {
 public:
  uint64Value(uint64_t val, uint64_t* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override;

 private:
  uint64_t* p_;
};

class float64Value : public Value {
 public:
  float64Value(double val, double* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override;

 private:
  double* p_;
};

// Spans as ParseDuration reads them ("300ms", "1h30m"); errParse otherwise.
class durationValue : public Value {
 public:
  durationValue(Duration val, Duration* p) : p_(p) { *p_ = val; }
  Error Set(const std::string& s) override;
  std::string String() const override { return p_->String(); }

 private:
  Duration* p_;
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::shared_ptr<utils::Value> Value;
  std::string DefValue;  // the value's text when the option was defined
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling mode) : name_(std::move(name)), errorHandling_(mode) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Prints the usage; empty means defaultUsage.
  std::function<void()> Usage;

  // Defines an option. A name defined already prints "<set> flag redefined:
  // <name>" (without a set name "flag redefined: <name>") to the output and
  // then panics with that text.
  void Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);
  // Sets *p to def and defines a text option bound to it.
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int* p, const std::string& name, int def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void UintVar(unsigned* p, const std::string& name, unsigned def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Float64Var(double* p, const std::string& name, double def, const std::string& usage);
  void DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage);

  // Parses the arguments (without the program name). On a bad argument acts
  // by the mode; in ContinueOnErrorQuiet always no error.
  Error Parse(const std::vector<std::string>& arguments);

  // Every defined option, by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // One entry per defined option, by name: "  -name type", the usage on the
  // same line after a tab when the head is at most 4 bytes, else on the next
  // line after four blanks and a tab; " (default …)" when the default is not
  // the kind's zero.
  void PrintDefaults();
  // The output, or the standard error writer when none is set.
  IWriter& Output();
  // Sets the output (not owned; null: standard error).
  void SetOutput(IWriter* w) { output_ = w; }

  // The i-th argument left after parsing ("" when there is none).
  std::string Arg(int64_t i) const;
  const std::vector<std::string>& Args() const { return args_; }
  int64_t NArg() const { return int64_t(args_.size()); }
  // Number of options set by the last parse.
  int64_t NFlag() const { return int64_t(actual_.size()); }
  const std::string& Name() const { return name_; }
  bool Parsed() const { return parsed_; }
  ErrorHandling Mode() const { return errorHandling_; }
  // Sets a defined option by name: "no such flag -<name>" when undefined, else
  // the value's error.
  Error Set(const std::string& name, const std::string& value);

 private:
  // (true, none) when an option was read; (false, none) when none remain.
  std::pair<bool, Error> parseOne();
  Error failf(const std::string& msg);
  void usage();
  void defaultUsage();
  void print(std::string_view s);

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag> actual_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
  ErrorHandling errorHandling_;
  IWriter* output_ = nullptr;
};

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling mode);

// The type name and usage text of an option for usage lines: a word between
// back quotes in the usage is the type name (the quotes removed from the
// usage); else "string", "int", "uint", "float", "duration", "" for a switch,
// "value" for other kinds.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// The process-wide set named after the first command-line word, in
// ExitOnError mode; its usage prints "Usage of <word>:" and its options.
// Nothing in the system parses it.
FlagSet& CommandLineFlagSet();

// Makes a set named "flag-parse" in ContinueOnErrorQuiet mode, lets define
// add its options, then parses the process's arguments after the program
// name; the caller reads its bound variables afterwards.
void TryFlagParse(const std::function<void(FlagSet&)>& define);
// The same over the given arguments (without the program name).
void TryFlagParseArgs(const std::vector<std::string>& args, const std::function<void(FlagSet&)>& define);

}  // namespace ephgate::utils
