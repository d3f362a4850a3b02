#pragma once
// The JSON reader of the value tree: one pass over the bytes, no tokens.
//
// Besides standard JSON it accepts the tokens inf and nan (any case; -inf is a
// double node holding minus infinity, +inf and inf the shared infinity node, a
// sign before nan is dropped) and leading zeros in numbers ("013" is 13); a
// number that breaks JSON's grammar otherwise ("+5", "--5", "1.2.3", "1e",
// ".5", "5.") is the error JsonErrNumber, never 0. It keeps repeated keys
// (lookups see the first) and reads every string value that is a "/Date(…)/"
// or "Date(…)" text as a date-time node. Integers too large for 64 bits read
// as doubles. Nesting is limited to kMaxJsonDepth levels of objects and arrays.
//
// Texts never outlive what keeps them: without share they are copied (into the
// value cache's arena when a cache is used); with share the input is copied once
// into a shared buffer (or a caller's SharedBytes is kept alive) and texts
// without escapes point into it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffer.h"
#include "base/error.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

inline constexpr int kMaxJsonDepth = 1024;

// Kinds of syntax errors.
enum JsonErrType : uint8_t {
  JsonErrObjectEnd = 0,  // "缺少对象的结束返回符}"
  JsonErrArrayEnd = 1,   // "缺少数组结构的结束返回符]"
  JsonErrKeyStart = 2,   // "缺少键值开始的\""
  JsonErrKeyEnd = 3,     // "缺少键值结束的\""
  JsonErrStrStart = 4,   // "缺少字符串开始\""
  JsonErrStrEnd = 5,     // "缺少字符串结束\""
  JsonErrKVSep = 6,      // "缺少键值分隔符："
  JsonErrValueSep = 7,   // "缺少值分隔符,"
  JsonErrUnknown = 8,    // "未知的错误": a control character in a string, text after the value
  JsonErrTooDeep = 9,    // "Json嵌套层数超过1024层"
  JsonErrNumber = 10,    // "无效的数字": a run of number bytes that is no number ("+5", "1.2.3", "1e", ".5")
};
// The text of a kind ("未知的错误" for codes without one).
std::string_view String(JsonErrType t);

// A syntax error.
struct ErrorParseJson {
  JsonErrType Type = JsonErrUnknown;
  // Where in parseB the message excerpt starts.
  int64_t InvalidIndex = 0;
  // The input from where the reader stood (cut after the part the message shows).
  std::string parseB;
  // "解析在数据%s处发生错误：%s": up to 32 bytes of parseB from InvalidIndex, the kind's text.
  std::string Error() const;
};

// "无效的Json": a token starting with t, f or n that is no word of JSON.
extern const Error& ErrInvalidJson;

// A read with the details of a failure.
struct JsonReadResult {
  TqValuePtr value;
  Error err;
  bool syntax = false;  // err is the text of `detail`
  ErrorParseJson detail;
};

// A new tree from JSON text; on error no node. The top value null, true,
// false, inf or nan gives the shared node.
std::pair<TqValuePtr, Error> NewValueFromJson(std::string_view b, bool useCache, bool share);
// Share mode on the caller's buffer: texts point into it and keep it alive.
std::pair<TqValuePtr, Error> NewValueFromJson(const SharedBytes& b, bool useCache);
JsonReadResult ReadJson(std::string_view b, bool useCache, bool share);
// The loaders' read (NewSVFromBuf and the like): a tree that behaves as one
// read without a value cache and without share (its root owns no cache, so
// nodes added later are made on their own; texts never point into b), whose
// nodes and texts come from one slab of the pool all the same. The slab goes
// back to the pool when the last of its nodes is released, so a node kept
// alone keeps it.
std::pair<TqValuePtr, Error> NewDetachedValueFromJson(std::string_view b);

}  // namespace ephgate::value
