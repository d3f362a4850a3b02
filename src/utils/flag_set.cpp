#include "utils/flag_set.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "utils/program_path.h"

namespace ephgate::utils {

const NoDestructor<Error> errHelpKept(Error::New("flag: help requested"));
const Error& ErrHelp = *errHelpKept;
const NoDestructor<Error> errParseKept(Error::New("parse error"));
const Error& errParse = *errParseKept;
const NoDestructor<Error> errRangeKept(Error::New("value out of range"));
const Error& errRange = *errRangeKept;

namespace {

// Standard error as a writer, unbuffered.
class StderrWriter : public IWriter {
 public:
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(2, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return {done, PathError("write", "/dev/stderr", errno)};
      }
      done += size_t(w);
    }
    return {done, Error()};
  }
};

IWriter& stderrWriter() {
  static NoDestructor<StderrWriter> w;
  return *w;
}

// An integer with optional sign and base prefix (0x, 0o, 0b, leading 0) as
// magnitude and sign; errParse or errRange.
Error parseMagnitude(std::string_view s, bool allowSign, bool& neg, uint64_t& mag) {
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allowSign) return errParse;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = char(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return errParse;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (r.ec == std::errc::result_out_of_range) return errRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return errParse;
  return Error();
}

template <class T>
Error parseSigned(const std::string& s, T& out) {
  bool neg = false;
  uint64_t mag = 0;
  if (Error e = parseMagnitude(s, true, neg, mag)) return e;
  const uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
  if (mag > limit) return errRange;
  out = neg ? T(-int64_t(mag - 1) - 1) : T(mag);
  return Error();
}

template <class T>
Error parseUnsigned(const std::string& s, T& out) {
  bool neg = false;
  uint64_t mag = 0;
  if (Error e = parseMagnitude(s, false, neg, mag)) return e;
  if (mag > uint64_t(std::numeric_limits<T>::max())) return errRange;
  out = T(mag);
  return Error();
}

// The text of the kind's zero value, or null for kinds this parser does not know.
const char* zeroText(const Value* v) {
  if (dynamic_cast<const stringValue*>(v)) return "";
  if (dynamic_cast<const boolValue*>(v)) return "false";
  if (dynamic_cast<const intValue*>(v) || dynamic_cast<const int64Value*>(v) || dynamic_cast<const uintValue*>(v) ||
      dynamic_cast<const uint64Value*>(v) || dynamic_cast<const float64Value*>(v)) {
    return "0";
  }
  if (dynamic_cast<const durationValue*>(v)) return "0s";
  return nullptr;
}

}  // namespace

// Value kinds ------------------------------------------------------------------

Error stringValue::Set(const std::string& s) {
  *p_ = s;
  return Error();
}

Error boolValue::Set(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *p_ = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *p_ = false;
  } else {
    return errParse;
  }
  return Error();
}

Error intValue::Set(const std::string& s) { return parseSigned(s, *p_); }
std::string intValue::String() const { return Sprintf("%d", *p_); }
Error int64Value::Set(const std::string& s) { return parseSigned(s, *p_); }
std::string int64Value::String() const { return Sprintf("%d", *p_); }
Error uintValue::Set(const std::string& s) { return parseUnsigned(s, *p_); }
std::string uintValue::String() const { return Sprintf("%d", *p_); }
Error uint64Value::Set(const std::string& s) { return parseUnsigned(s, *p_); }
std::string uint64Value::String() const { return Sprintf("%d", *p_); }

Error float64Value::Set(const std::string& s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return errParse;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) return errRange;
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return errParse;
  *p_ = v;
  return Error();
}
std::string float64Value::String() const { return FormatFloatShortest(*p_, 64); }

Error durationValue::Set(const std::string& s) {
  auto [d, ok] = ephgate::ParseDuration(s);
  if (!ok) return errParse;
  *p_ = d;
  return Error();
}

// FlagSet ------------------------------------------------------------------------

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling mode) {
  return std::make_unique<FlagSet>(std::move(name), mode);
}

IWriter& FlagSet::Output() { return output_ ? *output_ : stderrWriter(); }

void FlagSet::print(std::string_view s) { (void)Output().Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void FlagSet::Var(std::shared_ptr<utils::Value> value, const std::string& name, const std::string& usage) {
  if (formal_.contains(name)) {
    const std::string msg =
        name_.empty() ? Sprintf("flag redefined: %s", name) : Sprintf("%s flag redefined: %s", name_, name);
    print(msg + "\n");
    Panic(msg);
  }
  Flag f;
  f.Name = name;
  f.Usage = usage;
  f.DefValue = value->String();
  f.Value = std::move(value);
  formal_.emplace(name, std::move(f));
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  Var(std::make_shared<stringValue>(def, p), name, usage);
}
void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  Var(std::make_shared<boolValue>(def, p), name, usage);
}
void FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  Var(std::make_shared<intValue>(def, p), name, usage);
}
void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  Var(std::make_shared<int64Value>(def, p), name, usage);
}
void FlagSet::UintVar(unsigned* p, const std::string& name, unsigned def, const std::string& usage) {
  Var(std::make_shared<uintValue>(def, p), name, usage);
}
void FlagSet::Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  Var(std::make_shared<uint64Value>(def, p), name, usage);
}
void FlagSet::Float64Var(double* p, const std::string& name, double def, const std::string& usage) {
  Var(std::make_shared<float64Value>(def, p), name, usage);
}
void FlagSet::DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage) {
  Var(std::make_shared<durationValue>(def, p), name, usage);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);  // std::map: byte-wise ascending
}

void FlagSet::PrintDefaults() {
  VisitAll([&](const Flag& f) {
    std::string b = "  -" + f.Name;
    auto [type, usage] = UnquoteUsage(f);
    if (!type.empty()) b += " " + type;
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    const char* zero = zeroText(f.Value.get());
    if (f.DefValue != (zero ? zero : "")) {
      if (dynamic_cast<const stringValue*>(f.Value.get())) {
        b += Sprintf(" (default %q)", f.DefValue);
      } else {
        b += Sprintf(" (default %v)", f.DefValue);
      }
    }
    b += "\n";
    print(b);
  });
}

void FlagSet::defaultUsage() {
  print(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::usage() {
  if (Usage) {
    Usage();
  } else {
    defaultUsage();
  }
}

Error FlagSet::failf(const std::string& msg) {
  if (errorHandling_ != ContinueOnErrorQuiet) {
    print(msg + "\n");
    usage();
  }
  return Error::New(msg);
}

std::pair<bool, Error> FlagSet::parseOne() {
  if (args_.empty()) return {false, Error()};
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return {false, Error()};
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return {false, Error()};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The tolerant mode drops the argument, so the parse moves on.
    if (errorHandling_ == ContinueOnErrorQuiet) args_.erase(args_.begin());
    return {false, failf(Sprintf("bad flag syntax: %s", s))};
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return {false, ErrHelp};
    }
    return {false, failf(Sprintf("flag provided but not defined: -%s", name))};
  }
  Flag& flag = it->second;
  auto* bf = dynamic_cast<boolFlag*>(flag.Value.get());
  if (bf && bf->IsBoolFlag()) {
    if (hasValue) {
      if (Error e = bf->Set(value)) {
        return {false, failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, e))};
      }
    } else if (Error e = bf->Set("true")) {
      return {false, failf(Sprintf("invalid boolean flag %s: %v", name, e))};
    }
  } else {
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) return {false, failf(Sprintf("flag needs an argument: -%s", name))};
    if (Error e = flag.Value->Set(value)) {
      return {false, failf(Sprintf("invalid value %q for flag -%s: %v", value, name, e))};
    }
  }
  actual_[name] = flag;
  return {true, Error()};
}

Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_ = arguments;
  for (;;) {
    auto [seen, err] = parseOne();
    if (seen) continue;
    if (!err) break;
    switch (errorHandling_) {
      case ContinueOnError: return err;
      case ExitOnError: std::fflush(nullptr); std::exit(err == ErrHelp ? 0 : 2);
      case PanicOnError: Panic(err);
      default: continue;  // every error consumed its argument, so this ends
    }
  }
  return Error();
}

std::string FlagSet::Arg(int64_t i) const {
  if (i < 0 || i >= int64_t(args_.size())) return {};
  return args_[size_t(i)];
}

Error FlagSet::Set(const std::string& name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%v", name);
  if (Error e = it->second.Value->Set(value)) return e;
  actual_[name] = it->second;
  return Error();
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  if (const size_t i = usage.find('`'); i != std::string::npos) {
    if (const size_t j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  const Value* v = flag.Value.get();
  std::string name = "value";
  if (auto* b = dynamic_cast<const boolFlag*>(v)) {
    if (b->IsBoolFlag()) name = "";
  } else if (dynamic_cast<const durationValue*>(v)) {
    name = "duration";
  } else if (dynamic_cast<const float64Value*>(v)) {
    name = "float";
  } else if (dynamic_cast<const intValue*>(v) || dynamic_cast<const int64Value*>(v)) {
    name = "int";
  } else if (dynamic_cast<const stringValue*>(v)) {
    name = "string";
  } else if (dynamic_cast<const uintValue*>(v) || dynamic_cast<const uint64Value*>(v)) {
    name = "uint";
  }
  return {name, usage};
}

FlagSet& CommandLineFlagSet() {
  static FlagSet* set = [] {
    const auto& args = ProgramArgs();
    const std::string arg0 = args.empty() ? std::string() : args[0];
    auto* s = new FlagSet(arg0, ExitOnError);  // never destroyed
    s->Usage = [s, arg0] {
      const std::string head = Sprintf("Usage of %s:\n", arg0);
      (void)s->Output().Write(reinterpret_cast<const uint8_t*>(head.data()), head.size());
      s->PrintDefaults();
    };
    return s;
  }();
  return *set;
}

void TryFlagParseArgs(const std::vector<std::string>& args, const std::function<void(FlagSet&)>& define) {
  FlagSet set("flag-parse", ContinueOnErrorQuiet);
  if (define) define(set);
  (void)set.Parse(args);
}

void TryFlagParse(const std::function<void(FlagSet&)>& define) {
  const auto& all = ProgramArgs();
  const std::vector<std::string> rest(all.empty() ? all.end() : all.begin() + 1, all.end());
  TryFlagParseArgs(rest, define);
}

}  // namespace ephgate::utils
